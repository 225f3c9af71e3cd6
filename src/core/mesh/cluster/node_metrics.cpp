#include "core/mesh/cluster/node_metrics.hpp"

#include "core/mesh/raft/log_store.hpp"
#include "core/mesh/storage/registry_rows.hpp"
#include "core/security/blake3.hpp"
#include "core/types/module_metadata_json.hpp"

namespace kyr::core::mesh {

std::uint64_t raft_node_id(std::string_view node_id) {
  security::Blake3Hasher hasher;
  hasher.update(node_id);
  const auto digest = hasher.finalize();
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[static_cast<std::size_t>(i)];
  return id;
}

nlohmann::json string_map_to_json(const ModuleConfig& config) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : config.settings) out[key] = value;
  for (const auto& [name, section] : config.sections) {
    nlohmann::json inner = nlohmann::json::object();
    for (const auto& [key, value] : section) inner[key] = value;
    out[name] = std::move(inner);
  }
  return out;
}

boost::asio::awaitable<StorageResult<std::vector<MeshModuleEntry>>> list_modules(SqliteStorage& storage,
                                                                               std::string node_id) {
  constexpr std::string_view kPrefix = "module:";
  auto keys = co_await storage.list_system_keys(kPrefix);
  if (!keys) co_return fail(std::move(keys.error()));
  std::vector<MeshModuleEntry> entries;
  for (const auto& key : *keys) {
    if (!key.starts_with(kPrefix)) continue;
    auto value = co_await storage.get_system_key(key);
    if (!value) co_return fail(std::move(value.error()));
    if (!*value) continue;  // gone or expired since the listing
    const std::string_view text(reinterpret_cast<const char*>((*value)->data()), (*value)->size());
    auto metadata = deserialize_module_metadata(text);
    if (!metadata) continue;
    entries.push_back({parse_module_key(std::string_view(key).substr(kPrefix.size())), node_id, metadata->version,
                       string_map_to_json(metadata->config), true});
  }
  co_return entries;
}

boost::asio::awaitable<NodeMetrics> node_metrics(NodeMetricsSource source) {
  NodeMetrics m;
  m.cluster_nodes_total = source.peer_count + 1;
  m.healthy_nodes = source.peer_count + (source.node_state == 3 ? 1 : 0);
  if (source.has_raft && source.current_leader && *source.current_leader == raft_node_id(source.node_id)) {
    m.leader_changes_total = 1;
  }
  if (!source.storage) co_return m;
  if (auto modules = co_await list_modules(*source.storage, source.node_id); modules) {
    m.modules_total = modules->size();
    for (const auto& entry : *modules) m.modules_running += entry.running ? 1 : 0;
  }
  if (auto bytes = co_await source.storage->used_bytes(); bytes) m.storage_used_bytes = *bytes;
  if (source.has_raft) {
    RaftLogStore log(source.storage);
    if (auto state = co_await log.read_log_state(); state && state->last_log_id) {
      const std::uint64_t last = state->last_log_id->index;
      const std::uint64_t purged = state->last_purged_log_id ? state->last_purged_log_id->index : 0;
      m.raft_log_entries = last > purged ? last - purged : 0;
    }
  }
  co_return m;
}

}  // namespace kyr::core::mesh
