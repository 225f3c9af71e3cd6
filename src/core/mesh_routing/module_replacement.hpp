#pragma once
// Moving a dead node's module instances to live nodes in the cluster's own module table
// (clusters without a distributed registry). The plan is made under the table's lock; the
// deployments and their back-off run without it, and the results are merged back.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/clock.hpp"
#include "core/common/result.hpp"
#include "core/mesh/cluster/cluster_manager.hpp"
#include "core/mesh/cluster/mesh_error.hpp"
#include "core/types/module_id.hpp"
#include "core/types/module_metadata.hpp"

namespace kyr::core::mesh {
class SqliteStorage;
}

namespace kyr::core::runtime {
class RuntimeProvider;
}

namespace kyr::core::mesh_routing {

class NodeGroupRouter;
class NodeHealthMonitor;

enum class InstanceState : std::uint8_t { Loading = 0, Running = 1, Failed = 2, Stopping = 3, Stopped = 4, Quarantined = 5 };
[[nodiscard]] std::string_view instance_state_name(InstanceState state);

struct ModuleInstance {
  ModuleId module_id;
  std::string node_id;
  std::string version;
  nlohmann::ordered_json config;
  InstanceState state = InstanceState::Running;
};

struct ModuleIdLess {
  bool operator()(const ModuleId& a, const ModuleId& b) const {
    return std::tie(a.name, a.version, a.instance) < std::tie(b.name, b.version, b.instance);
  }
};
using ModuleInstanceTable = std::map<ModuleId, std::vector<ModuleInstance>, ModuleIdLess>;

// The module table and the lock that guards it, shared by the cluster and the re-placement.
struct ModuleTable {
  std::mutex mutex;
  ModuleInstanceTable modules;
};

// Starts one instance of the module on the node with the stored metadata; the error's text.
using InstanceDeployer = std::function<boost::asio::awaitable<ResultOf<void, std::string>>(
    const ModuleId& module_id, const std::string& node_id, const ModuleMetadata& metadata)>;

struct ReplacementParts {
  std::shared_ptr<mesh::ClusterManager> cluster_manager;
  std::shared_ptr<ModuleTable> table;
  std::shared_ptr<mesh::SqliteStorage> storage;  // metadata and placement records
  InstanceDeployer deploy;
  // Optional: the node groups, the monitor's counters, and what is run for every instance
  // of a re-placed module afterwards (test handlers in test builds).
  std::shared_ptr<NodeGroupRouter> groups;
  std::shared_ptr<NodeHealthMonitor> monitor;
  std::function<void(const ModuleId& module_id, const std::string& node_id)> after_placement;
  // Awaited for every instance of a re-placed module (the fast local services).
  std::function<boost::asio::awaitable<void>(ModuleId module_id, std::string node_id)> register_placed;
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds retry_base{500};
};

inline constexpr std::uint32_t kDeployAttempts = 3;

// Configuration "No healthy nodes available for rescheduling" when no node is active; a
// module that cannot be re-placed does not fail the run.
boost::asio::awaitable<mesh::MeshResult<void>> reschedule_modules_from_dead_node(ReplacementParts parts,
                                                                                std::string dead_node);

// The in-process cluster's own runtime providers; a native module goes to the
// WebAssembly one (there is no in-process native deployment).
struct DeployRuntimes {
  std::shared_ptr<runtime::RuntimeProvider> wasm;
  std::shared_ptr<runtime::RuntimeProvider> process;
};

// `wasm_path`, else the "path" setting, else the name with the runtime's extension
// ("{name}.wasm", "{name}.so", the name alone for a process).
[[nodiscard]] std::filesystem::path replacement_artefact_path(const ModuleMetadata& metadata);

// The module's configuration as its init reads it: a Cap'n Proto message (stream
// framing) whose root holds the settings entries and the sections, each a (name,
// entries) pair; an entry is a (key, value) pair of texts. The error's text.
[[nodiscard]] ResultOf<std::vector<std::uint8_t>, std::string> encode_module_config_message(const ModuleConfig& config);

// Loads the module into the runtime its type names and initialises it with its
// configuration; `node_id` names the placement. Errors: "Failed to load module {} on
// node {}: {}", "Failed to serialize module config: {}", "Failed to initialize module
// {} on node {}: {}".
boost::asio::awaitable<ResultOf<void, std::string>> deploy_module_on_node(DeployRuntimes runtimes, ModuleId module_id,
                                                                           std::string node_id, ModuleMetadata metadata);

// The metadata stored for the module in the coordinator database ("module:{id}" of
// "__system__"); none when absent, unreadable or not valid JSON.
boost::asio::awaitable<std::optional<ModuleMetadata>> stored_module_metadata(mesh::SqliteStorage& storage,
                                                                             const ModuleId& module_id);

}  // namespace kyr::core::mesh_routing
