#include "host/admin/command_actor.hpp"

#include <string>
#include <type_traits>

namespace kyr::host::admin {

core::ActorContext operator_actor(std::string_view public_key) {
  return core::ActorContext{std::string(public_key), "operator:" + std::string(public_key.substr(0, 8)), std::nullopt};
}

core::KyrCommand stamp_command_actor(core::KyrCommand command, core::ActorContext actor) {
  std::visit(
      [&](auto& variant) {
        if constexpr (requires { variant.actor; }) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(variant.actor)>, core::ActorContext>) {
            variant.actor = std::move(actor);
          }
        }
      },
      command.value);
  return command;
}

void write_node_section(nlohmann::json& metrics, const NodeCounts& counts) {
  metrics["node"] = nlohmann::json{{"healthy_nodes", counts.healthy_nodes},
                                   {"nodes_with_modules", counts.nodes_with_modules},
                                   {"total_nodes", counts.total_nodes},
                                   {"unhealthy_nodes", counts.unhealthy_nodes}};
}

}  // namespace kyr::host::admin
