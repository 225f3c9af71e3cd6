#pragma once
// One mesh node of this host, as host start-up, the session secret and shutdown use it.
// The mesh builds it; the host only reads its slots and calls these operations.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/mesh/cluster/mesh_error.hpp"
#include "core/mesh/cluster/raft_status.hpp"
#include "core/mesh/raft/command_response.hpp"
#include "core/types/kyr_command.hpp"

namespace kyr::core::registry {
class ModuleRegistry;
}

namespace kyr::core::mesh {

class MeshTransport;
class SqliteStorage;

// A cluster node as deployment checks see it: id, labels and state (3: active).
struct ClusterNodeRecord {
  std::string node_id;
  std::map<std::string, std::string> labels;
  std::uint8_t state = 3;
};

// Called with a module's name after the registry applied a change of its capabilities.
using CapabilityInvalidationCallback = std::function<void(std::string module_name)>;
// Called with the change itself: module name, version, "grant" / "revoke" / "clear",
// capability names (empty for "clear") and the actor.
using CapabilityEventCallback =
    std::function<void(std::string module_name, std::optional<std::string> module_version, std::string change_type,
                       std::vector<std::string> capabilities, std::string actor)>;

// The node's figures for the host's metrics text, in the order they are printed.
struct MeshMetricsSnapshot {
  std::uint64_t nodes_total = 0;
  std::uint64_t healthy_nodes = 0;
  std::uint64_t leader_changes_total = 0;
  std::uint64_t modules_total = 0;
  std::uint64_t modules_running = 0;
  std::uint64_t messages_routed_total = 0;
  double latency_p50_ms = 0.0;
  double latency_p99_ms = 0.0;
  std::uint64_t storage_used_bytes = 0;
  std::uint64_t raft_log_entries = 0;

  bool operator==(const MeshMetricsSnapshot&) const = default;
};

// What the cluster topics read of the node's Raft metrics.
struct RaftMetricsView {
  std::uint64_t current_term = 0;
  std::optional<std::uint64_t> last_log_index;  // absent while the log is empty
};

class RuntimeMesh {
 public:
  virtual ~RuntimeMesh() = default;

  [[nodiscard]] virtual std::string node_id() const = 0;
  [[nodiscard]] virtual bool is_worker() const { return false; }
  // The node as placement sees it.
  [[nodiscard]] virtual ClusterNodeRecord record() const { return ClusterNodeRecord{node_id(), {}, 3}; }

  // Initialises the node's Raft membership: creates the cluster when `bootstrap`, joins
  // otherwise; worker nodes take no part.
  virtual boost::asio::awaitable<MeshResult<void>> start(
      std::vector<std::string> peers, std::map<std::string, boost::asio::ip::tcp::endpoint> peer_addresses,
      bool bootstrap) = 0;
  // Creates and stores the node's own router.
  virtual boost::asio::awaitable<MeshResult<void>> init_router() = 0;
  virtual boost::asio::awaitable<bool> is_leader() = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> get_leader_id() = 0;

  // A key of the replicated namespace "mesh", read from this node's own copy.
  virtual boost::asio::awaitable<MeshResult<std::optional<std::vector<std::uint8_t>>>> kv_get(std::string key) = 0;
  // Writes a key of the namespace "mesh" through the node's Raft (or locally without one).
  virtual boost::asio::awaitable<MeshResult<void>> kv_set(std::string key, std::vector<std::uint8_t> value) = 0;

  // The registry slots; null while empty. Control-plane nodes fill the distributed one,
  // worker nodes the client one.
  virtual boost::asio::awaitable<std::shared_ptr<core::registry::ModuleRegistry>> distributed_registry() = 0;
  virtual boost::asio::awaitable<std::shared_ptr<core::registry::ModuleRegistry>> worker_registry() = 0;
  // Hand the callbacks to the node's distributed registry; false when it has none.
  virtual boost::asio::awaitable<bool> set_capability_invalidation_callback(CapabilityInvalidationCallback callback) = 0;
  virtual boost::asio::awaitable<bool> set_capability_event_callback(CapabilityEventCallback callback) = 0;
  // The figures of the metrics text; never fails, 0 for what cannot be read. Default:
  // all 0 (a node that measures nothing).
  virtual boost::asio::awaitable<MeshMetricsSnapshot> collect_metrics() { co_return MeshMetricsSnapshot{}; }
  // The peer list as configured: "id@host:port" texts, itself not included. Default: none.
  virtual boost::asio::awaitable<std::vector<std::string>> peers() { co_return std::vector<std::string>{}; }
  // The peer count plus one.
  virtual boost::asio::awaitable<std::uint32_t> cluster_size() {
    const auto list = co_await peers();
    co_return static_cast<std::uint32_t>(list.size() + 1);
  }
  // Nothing when the node runs no Raft. Default: nothing.
  virtual boost::asio::awaitable<std::optional<RaftMetricsView>> raft_metrics() {
    co_return std::optional<RaftMetricsView>{};
  }

  // The node's transport; null while it is not running.
  virtual boost::asio::awaitable<std::shared_ptr<MeshTransport>> transport() = 0;

  // Cluster administration.
  // A copy of the engine's metrics; none without Raft.
  virtual boost::asio::awaitable<std::optional<RaftStatus>> raft_status() { co_return std::optional<RaftStatus>{}; }
  // Membership changes on the leader (see mesh_membership.hpp for their errors).
  virtual boost::asio::awaitable<MeshResult<void>> add_node(std::string node_id, std::string address) {
    (void)node_id;
    (void)address;
    co_return std::unexpected(MeshError::configuration("Raft node not initialized"));
  }
  virtual boost::asio::awaitable<MeshResult<void>> remove_node(std::string node_id) {
    (void)node_id;
    co_return std::unexpected(MeshError::configuration("Raft node not initialized"));
  }
  // Takes this node out of the cluster: the last node shuts down, any other removes
  // itself from the membership (on the leader) and audits the outcome.
  virtual boost::asio::awaitable<MeshResult<void>> leave_cluster() {
    co_return std::unexpected(MeshError::configuration("Raft node not initialized"));
  }
  // The mesh database's quick check: the problems it names, none when it is sound.
  virtual boost::asio::awaitable<MeshResult<std::vector<std::string>>> check_database() {
    co_return std::unexpected(MeshError::storage("mesh storage not available on this node"));
  }
  // Module ids ("name@version/instance") the registry's view and the database do not
  // share: first those only the view holds, then those only the database holds.
  virtual boost::asio::awaitable<MeshResult<std::pair<std::vector<std::string>, std::vector<std::string>>>>
  registry_drift() {
    co_return std::unexpected(MeshError::storage("mesh storage not available on this node"));
  }
  // Nodes the replicated state last marked failed (not healthy again since).
  virtual boost::asio::awaitable<MeshResult<std::set<std::string>>> failed_nodes() {
    co_return std::unexpected(MeshError::storage("mesh storage not available on this node"));
  }

  // Policy, capabilities and labels.
  // Writes `command` through this node's own Raft engine and answers with the state
  // machine's reply once this node has applied it: no forward, no retry. Errors:
  // Configuration "Raft node not initialized" without an engine; Consensus "Raft error:
  // not leader (leader: {})" on a node that does not lead (the leader's id, "unknown"
  // when none is known), "Raft error: {}" for the engine's other refusals.
  virtual boost::asio::awaitable<MeshResult<CommandResponse>> client_write(KyrCommand command) {
    (void)command;
    co_return std::unexpected(MeshError::configuration("Raft node not initialized"));
  }
  // The node's mesh database; null on a node without one.
  [[nodiscard]] virtual std::shared_ptr<SqliteStorage> mesh_storage() const { return nullptr; }
  // A copy of the node's labels.
  [[nodiscard]] virtual std::map<std::string, std::string> labels_snapshot() const { return record().labels; }
  // Lays `update` over the labels, or removes `keys`, under the label lock; a reserved
  // key changes nothing (merge_node_labels, remove_node_labels). Default: Configuration
  // "Node labels cannot be changed on this node".
  virtual MeshResult<void> merge_labels(const std::map<std::string, std::string>& update) {
    (void)update;
    return std::unexpected(MeshError::configuration("Node labels cannot be changed on this node"));
  }
  virtual MeshResult<void> remove_labels(const std::vector<std::string>& keys) {
    (void)keys;
    return std::unexpected(MeshError::configuration("Node labels cannot be changed on this node"));
  }
  // Announces the node's labels to every peer; failures are logged. Default: nothing.
  virtual boost::asio::awaitable<void> broadcast_label_update() { co_return; }
};

}  // namespace kyr::core::mesh
