#pragma once
// Who an operator's proposed command is written as, and the node section of the cluster
// metrics reply.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/types/actor_context.hpp"
#include "core/types/kyr_command.hpp"

namespace kyr::host::admin {

// fingerprint = the key, name = "operator:" and the key's first eight characters (all of
// it when shorter), no source address.
[[nodiscard]] core::ActorContext operator_actor(std::string_view public_key);

// The six annotation and capability commands carry `actor` as given here, whatever they
// named; every other command comes back unchanged.
[[nodiscard]] core::KyrCommand stamp_command_actor(core::KyrCommand command, core::ActorContext actor);

struct NodeCounts {
  std::uint64_t healthy_nodes = 0;
  std::uint64_t unhealthy_nodes = 0;
  std::uint64_t total_nodes = 0;
  std::uint64_t nodes_with_modules = 0;
};

// metrics["node"] = the four counters.
void write_node_section(nlohmann::json& metrics, const NodeCounts& counts);

}  // namespace kyr::host::admin
