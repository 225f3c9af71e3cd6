#include "core/mesh/cluster/node_metrics.hpp"

#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/raft/raft_node.hpp"

#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/storage/raft_rows.hpp"
#include "core/mesh/storage/registry_rows.hpp"
#include "core/types/module_metadata_json.hpp"

namespace kyr::core::mesh {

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

namespace {

// The index of a log id the Raft log keeps under `key`: 0 without one, none when it
// cannot be read.
boost::asio::awaitable<std::optional<std::uint64_t>> stored_log_index(SqliteStorage& storage, std::string_view key) {
  auto stored = co_await storage.get_system_key(key);
  if (!stored) co_return std::nullopt;
  if (!*stored) co_return std::uint64_t{0};
  auto id = parse_optional_log_id(std::string_view(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size()));
  if (!id) co_return std::nullopt;
  co_return *id ? (*id)->index : 0;
}

}  // namespace

boost::asio::awaitable<NodeMetrics> node_metrics(NodeMetricsSource source) {
  NodeMetrics m;
  m.nodes_total = source.peer_count + 1;
  m.healthy_nodes = source.peer_count + (source.node_state == 3 ? 1 : 0);
  if (source.has_raft && source.current_leader && *source.current_leader == raft_node_id_of(source.node_id)) {
    m.leader_changes_total = 1;
  }
  if (!source.storage) co_return m;
  if (auto modules = co_await list_modules(*source.storage, source.node_id); modules) {
    m.modules_total = modules->size();
    for (const auto& entry : *modules) m.modules_running += entry.running ? 1 : 0;
  }
  if (auto bytes = co_await source.storage->used_bytes(); bytes) m.storage_used_bytes = *bytes;
  if (source.has_raft) {
    const auto last = co_await stored_log_index(*source.storage, kRaftLastLogKey);
    const auto purged = co_await stored_log_index(*source.storage, kRaftLastPurgedKey);
    const std::uint64_t below = purged.value_or(0);  // an unreadable purge point counts as none
    if (last) m.raft_log_entries = *last > below ? *last - below : 0;
  }
  co_return m;
}

boost::asio::awaitable<MeshMetricsSnapshot> MeshNode::collect_metrics() {
  NodeMetricsSource source;
  source.node_id = node_id();
  source.peer_count = peer_count();
  source.node_state = static_cast<std::uint32_t>(state());
  if (auto m = engine_metrics()) {
    source.has_raft = true;
    if (m->leader_id != 0) source.current_leader = m->leader_id;
  }
  source.storage = storage();
  co_return co_await node_metrics(std::move(source));
}

}  // namespace kyr::core::mesh
