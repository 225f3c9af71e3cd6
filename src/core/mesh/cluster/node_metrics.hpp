#pragma once
// The node's metrics as the system module reports them, and the module list read from
// the `__system__` rows "module:{module id}".
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mesh/cluster/runtime_mesh.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/types/module_config.hpp"

namespace kyr::core::mesh {

// What sys.metrics prints of the node: node_metrics fills it, the node's
// collect_metrics hands it on. Module and Raft figures are measured, not estimated:
// storage_used_bytes is page_count × page_size, raft_log_entries the stored last log
// index less the purged one; messages and latencies stay 0 until the router counts them.
using NodeMetrics = MeshMetricsSnapshot;

struct MeshModuleEntry {
  ModuleId module_id;
  std::string node_id;
  std::string version;
  nlohmann::json config;
  bool running = true;
};

// What the node knows of itself when asked.
struct NodeMetricsSource {
  std::string node_id;
  std::uint64_t peer_count = 0;
  std::uint32_t node_state = 0;  // 3 is active
  bool has_raft = false;
  std::optional<std::uint64_t> current_leader;  // the Raft engine's 64-bit id
  std::shared_ptr<SqliteStorage> storage;
};

// Settings and sections as one JSON object, members sorted; a section replaces a
// setting of the same name.
nlohmann::json string_map_to_json(const ModuleConfig& config);

// The module records under `__system__`; a record that does not read is skipped.
boost::asio::awaitable<StorageResult<std::vector<MeshModuleEntry>>> list_modules(SqliteStorage& storage,
                                                                               std::string node_id);

// Cannot fail: a failed read counts 0.
boost::asio::awaitable<NodeMetrics> node_metrics(NodeMetricsSource source);

}  // namespace kyr::core::mesh
