#pragma once
// A module is one instance per name@version on a node: what the registry already holds
// for a name and version decides whether a start or a deployment registers a new
// instance, reuses one, or leaves the module where the mesh moved it.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry/module_registry.hpp"
#include "core/runtime/runtime_provider.hpp"
#include "core/types/module_id.hpp"

namespace kyr::host {

class HostRuntime;

// Metadata extensions recording where a registration came from: `kDeployedByExt` holds
// `kDeployedByManifest` (the node's modules.toml) or `kDeployedByAdmin` (the admin
// socket), `kDeployedOnExt` the node that registered it. Replicated with the record,
// so a node that restarts after a failover still knows its own modules.
inline constexpr std::string_view kDeployedByExt = "deployed_by";
inline constexpr std::string_view kDeployedOnExt = "deployed_on";
inline constexpr std::string_view kDeployedByManifest = "manifest";
inline constexpr std::string_view kDeployedByAdmin = "admin";

// Stamps both extensions on a registration about to be made.
void mark_deployment(core::registry::ModuleMetadata& metadata, std::string_view deployed_by,
                     std::string_view node_id);
// The text of an extension, or nothing when absent.
[[nodiscard]] std::optional<std::string> ext_text(const core::registry::ModuleMetadata& metadata,
                                                  std::string_view key);

// One registered instance with what decides its fate.
struct RegisteredInstance {
  core::ModuleId id;
  bool placed_here = false;     // among the registry's modules for this node
  bool loaded_here = false;     // a runtime of this host holds it
  std::optional<std::string> deployed_by;
  std::optional<std::string> deployed_on;
};

// The registry, this node and its runtimes, as the admin socket and start-up see them.
struct InstanceScope {
  std::shared_ptr<core::registry::ModuleRegistry> registry;
  std::string node_id;
  std::array<std::shared_ptr<core::runtime::RuntimeProvider>, 3> runtimes;
};
[[nodiscard]] InstanceScope instance_scope(const HostRuntime& host);

// Every registered instance of `name`@`version` (any name when `name` is empty), in
// the registry's listing order. A registry that cannot be listed gives nothing.
boost::asio::awaitable<std::vector<RegisteredInstance>> registered_instances(InstanceScope scope, std::string name,
                                                                           std::string version);

// Which of several instances of one name@version on this node stays: the one a runtime
// holds, then the one this node deployed, then the lowest instance id; the same answer
// wherever it is asked.
[[nodiscard]] const RegisteredInstance* instance_to_keep(const std::vector<const RegisteredInstance*>& here,
                                                         std::string_view node_id);

// The runtime of this host that holds `id`, or none.
[[nodiscard]] std::shared_ptr<core::runtime::RuntimeProvider> holding_runtime(const InstanceScope& scope,
                                                                            const core::ModuleId& id);

// What a deployment of name@version on this node should do with the registry as it is.
struct InstanceChoice {
  enum class Kind { Register, Reuse, PlacedElsewhere } kind = Kind::Register;
  core::ModuleId id;  // Reuse: the instance to take over; PlacedElsewhere: where it went
  std::optional<std::string> deployed_by;  // Reuse: the existing record's origin
};
[[nodiscard]] InstanceChoice choose_instance(const std::vector<RegisteredInstance>& instances,
                                             std::string_view node_id, bool from_manifest);

}  // namespace kyr::host
