#pragma once
// MeshNode: one mesh node of this process. It owns the node's configuration, its mesh
// database, its transport, its consensus engine, its registry and its router, and every
// other part reaches them through it. Always held by a shared handle: the start hands
// copies of it to the handlers it installs.
//
// Each changeable member has its own lock, held only to copy or replace one value
// (never across a wait). The replicated bits the registry's write path reads (state,
// engine, node_id_map, peers) live in the shared `MeshNodeRecord`.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/mesh/cluster/mesh_error.hpp"
#include "core/mesh/cluster/mesh_node_record.hpp"
#include "core/mesh/cluster/runtime_mesh.hpp"

namespace kyr::core {
class Runtime;
struct KyrCommand;
}  // namespace kyr::core

namespace kyr::core::mesh {

class CapnpTransport;
class FsmAdapter;
class KyrStateMachine;
class RaftNode;
class SqliteStorage;
class EngineStorageOpening;
struct RaftMetrics;
namespace registry {
class RegistryState;
}

// Every fixed pause and wait of the start and the shutdown; tests shorten them.
struct MeshNodeTimings {
  std::chrono::milliseconds raft_setup_pause{500};
  std::chrono::milliseconds single_leader_wait{5000};
  std::chrono::milliseconds bootstrap_leader_wait{15000};
  // After a restart on an existing cluster: until a leader is known.
  std::chrono::milliseconds rejoin_leader_wait{15000};
  std::chrono::milliseconds peer_reachable_wait{60000};
  std::chrono::milliseconds peer_probe_pause{500};
  std::chrono::milliseconds membership_wait{60000};
  std::chrono::milliseconds first_join_after{2000};
  std::chrono::milliseconds join_every{5000};
  std::chrono::milliseconds join_reply_timeout{30000};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds raft_stop_wait{2000};
  std::chrono::milliseconds shutdown_pause{100};
};

// One node's settings, derived by the cluster set-up from the host's MeshConfig.
struct MeshNodeConfig {
  std::optional<std::uint64_t> election_tick;
  std::string node_id;
  // The control-plane nodes' listen addresses (this one's excluded).
  std::vector<boost::asio::ip::tcp::endpoint> peers;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> cert_path;
  std::optional<std::filesystem::path> key_path;
  std::optional<std::string> ca_cert_pem;
  std::optional<std::string> node_cert_pem;
  std::optional<std::string> node_key_pem;
  boost::asio::ip::tcp::endpoint listen_addr;
  std::map<std::string, std::string> labels;
  std::uint64_t max_storage_bytes = 1073741824;
  std::uint64_t election_timeout_ms = 1000;
  std::uint64_t heartbeat_interval_ms = 250;
  std::uint64_t change_membership_timeout_ms = 30000;
  // How long one attempt of a registry write waits for the leader's answer to a forward
  // from this node (the attempt's own bound).
  std::uint64_t registry_forward_timeout_ms = 10000;
  std::array<std::uint8_t, 32> master_key{};
  bool tls_enabled = true;
  bool transport_only = false;
  bool is_worker = false;
  MeshNodeTimings timings;
};

// The node's router as the node itself uses it; the routing subsystem implements it.
class NodeRouter {
 public:
  virtual ~NodeRouter() = default;
  // After the registry applied `command` on this node: refresh the routes it touches.
  virtual boost::asio::awaitable<void> on_registry_applied(const KyrCommand& command) = 0;
  // Stops the router's own tasks.
  virtual boost::asio::awaitable<void> shutdown_router() = 0;
};

class MeshNode;

// The registry a factory made, with the view it applies to (where the capability
// callbacks go); `view` may be null.
struct MeshNodeRegistry {
  std::shared_ptr<core::registry::ModuleRegistry> registry;
  std::shared_ptr<registry::RegistryState> view;
};
// Builds the node's registry once its engine and state machine exist (the registry
// lives in a layer above the mesh). Errors: the registry's text.
using MeshRegistryFactory =
    std::function<boost::asio::awaitable<ResultOf<MeshNodeRegistry, std::string>>(std::shared_ptr<MeshNode> node)>;
// Builds the node's router. Errors: the router's text.
using MeshRouterFactory =
    std::function<boost::asio::awaitable<ResultOf<std::shared_ptr<NodeRouter>, std::string>>(std::shared_ptr<MeshNode> node)>;

struct MeshTlsConfigs;

// What a node is made of besides its configuration.
struct MeshNodeParts {
  Runtime* runtime = nullptr;
  // The node's mesh database, already open, and its file (the engine's log and the
  // state machine open it too).
  std::shared_ptr<SqliteStorage> storage;
  std::filesystem::path database;
  MeshRegistryFactory registry_factory;      // none: the node runs without a registry
  MeshRouterFactory router_factory;          // none: init_router succeeds without a router
  // The transport's contexts, already built from the configuration's PEM texts; none:
  // built from them at start.
  std::shared_ptr<const MeshTlsConfigs> tls;
  // The engine's log and state machine, already being opened on `database`; none: opened
  // at start.
  std::shared_ptr<EngineStorageOpening> engine_storage;
};

class MeshNode final : public RuntimeMesh, public std::enable_shared_from_this<MeshNode> {
 public:
  static std::shared_ptr<MeshNode> create(MeshNodeConfig config, MeshNodeParts parts);
  MeshNode(const MeshNode&) = delete;
  MeshNode& operator=(const MeshNode&) = delete;
  ~MeshNode() override;

  // --- the record ---
  [[nodiscard]] std::string node_id() const override { return record_->node_id(); }
  [[nodiscard]] const std::string& id() const { return record_->node_id(); }
  [[nodiscard]] const MeshNodeConfig& config() const { return config_; }
  [[nodiscard]] bool is_worker() const override { return config_.is_worker; }
  [[nodiscard]] ClusterNodeRecord record() const override;
  // What the registry's write path holds of the node.
  [[nodiscard]] const std::shared_ptr<MeshNodeRecord>& node_record() const { return record_; }
  [[nodiscard]] Runtime& runtime() const { return *parts_.runtime; }
  [[nodiscard]] boost::asio::any_io_executor executor() const;
  [[nodiscard]] const std::shared_ptr<SqliteStorage>& storage() const { return parts_.storage; }
  [[nodiscard]] const std::filesystem::path& database() const { return parts_.database; }
  [[nodiscard]] const std::shared_ptr<const MeshTlsConfigs>& prebuilt_tls() const { return parts_.tls; }

  // Empty before the start and on nodes without an engine.
  [[nodiscard]] std::shared_ptr<RaftNode> raft() const;
  // The state machine the engine applies to; null before the start made it.
  [[nodiscard]] KyrStateMachine* state_machine() const;
  // The same, kept alive with what holds it (a node without an engine applies to it itself).
  [[nodiscard]] std::shared_ptr<KyrStateMachine> shared_state_machine() const;
  [[nodiscard]] std::shared_ptr<CapnpTransport> capnp_transport() const;
  [[nodiscard]] std::shared_ptr<core::registry::ModuleRegistry> registry() const;
  [[nodiscard]] std::shared_ptr<NodeRouter> router() const;

  [[nodiscard]] MeshNodeState state() const { return record_->state(); }
  void set_state(MeshNodeState state) { record_->set_state(state); }
  [[nodiscard]] bool initialized() const;
  void set_initialized(bool value);

  // The other nodes' ids, in the order they were added.
  [[nodiscard]] std::vector<std::string> peer_list() const { return record_->peers(); }
  void set_peers(std::vector<std::string> peers) { record_->set_peers(std::move(peers)); }
  // Appends `peer` unless listed; false when it was.
  bool add_peer(const std::string& peer);
  // Takes `peer` out; false when it was not listed.
  bool remove_peer(const std::string& peer);
  [[nodiscard]] std::size_t peer_count() const { return record_->peers().size(); }
  // Where this node was told at start to reach `peer` (its seeds); none when it was not.
  [[nodiscard]] std::optional<boost::asio::ip::tcp::endpoint> configured_address(const std::string& peer) const {
    std::lock_guard lock(slots_mutex_);
    auto it = configured_addresses_.find(peer);
    if (it == configured_addresses_.end()) return std::nullopt;
    return it->second;
  }
  void set_configured_addresses(std::map<std::string, boost::asio::ip::tcp::endpoint> addresses) {
    std::lock_guard lock(slots_mutex_);
    configured_addresses_ = std::move(addresses);
  }

  // Raft id -> node id: the node itself and every known peer.
  [[nodiscard]] std::optional<std::string> node_id_of(std::uint64_t raft_id) const { return record_->node_id_of(raft_id); }
  void map_node(std::uint64_t raft_id, std::string node_id) { record_->map_node(raft_id, std::move(node_id)); }
  [[nodiscard]] std::map<std::uint64_t, std::string> node_id_map() const;

  [[nodiscard]] std::map<std::string, std::string> labels() const;
  void set_labels(std::map<std::string, std::string> labels);

  // --- RuntimeMesh ---
  boost::asio::awaitable<MeshResult<void>> start(std::vector<std::string> peers,
                                                 std::map<std::string, boost::asio::ip::tcp::endpoint> peer_addresses,
                                                 bool bootstrap) override;
  boost::asio::awaitable<MeshResult<void>> init_router() override;
  boost::asio::awaitable<bool> is_leader() override;
  boost::asio::awaitable<std::optional<std::string>> get_leader_id() override;
  boost::asio::awaitable<MeshResult<std::optional<std::vector<std::uint8_t>>>> kv_get(std::string key) override;
  boost::asio::awaitable<MeshResult<void>> kv_set(std::string key, std::vector<std::uint8_t> value) override;
  boost::asio::awaitable<std::shared_ptr<core::registry::ModuleRegistry>> distributed_registry() override;
  boost::asio::awaitable<std::shared_ptr<core::registry::ModuleRegistry>> worker_registry() override;
  boost::asio::awaitable<bool> set_capability_invalidation_callback(CapabilityInvalidationCallback callback) override;
  boost::asio::awaitable<bool> set_capability_event_callback(CapabilityEventCallback callback) override;
  boost::asio::awaitable<std::vector<std::string>> peers() override;
  boost::asio::awaitable<std::optional<RaftMetricsView>> raft_metrics() override;
  // node_metrics over this node (node_metrics.cpp).
  boost::asio::awaitable<MeshMetricsSnapshot> collect_metrics() override;
  boost::asio::awaitable<std::shared_ptr<MeshTransport>> transport() override;

  // Cluster administration.
  boost::asio::awaitable<std::optional<RaftStatus>> raft_status() override;
  boost::asio::awaitable<MeshResult<void>> add_node(std::string node_id, std::string address) override;
  boost::asio::awaitable<MeshResult<void>> remove_node(std::string node_id) override;
  boost::asio::awaitable<MeshResult<void>> leave_cluster() override;
  boost::asio::awaitable<MeshResult<std::vector<std::string>>> check_database() override;
  boost::asio::awaitable<MeshResult<std::pair<std::vector<std::string>, std::vector<std::string>>>> registry_drift()
      override;
  boost::asio::awaitable<MeshResult<std::set<std::string>>> failed_nodes() override;

  // The registry, or Configuration "Registry not initialized for node {}. Use
  // MeshCluster::create_cluster() to properly initialize the mesh."
  [[nodiscard]] MeshResult<std::shared_ptr<core::registry::ModuleRegistry>> registry_or_error() const;
  // A copy of the engine's metrics; none without an engine.
  [[nodiscard]] std::optional<RaftMetrics> engine_metrics() const;

  // The router refresh after the registry applied `command`; nothing without a router.
  boost::asio::awaitable<void> on_registry_applied(const KyrCommand& command);

  // Policy, capabilities and labels.
  boost::asio::awaitable<MeshResult<CommandResponse>> client_write(KyrCommand command) override;
  [[nodiscard]] std::shared_ptr<SqliteStorage> mesh_storage() const override { return parts_.storage; }
  [[nodiscard]] std::map<std::string, std::string> labels_snapshot() const override { return labels(); }
  MeshResult<void> merge_labels(const std::map<std::string, std::string>& update) override;
  MeshResult<void> remove_labels(const std::vector<std::string>& keys) override;
  boost::asio::awaitable<void> broadcast_label_update() override;

 private:
  friend boost::asio::awaitable<MeshResult<void>> start_mesh_node(std::shared_ptr<MeshNode> node,
                                                                  std::vector<std::string> peer_ids,
                                                                  std::map<std::string, boost::asio::ip::tcp::endpoint>
                                                                      peer_addresses,
                                                                  bool bootstrap);
  friend boost::asio::awaitable<MeshResult<void>> shutdown_mesh_node(std::shared_ptr<MeshNode> node);
  friend struct MeshNodeStart;

  MeshNode(MeshNodeConfig config, MeshNodeParts parts);

  const MeshNodeConfig config_;
  MeshNodeParts parts_;
  std::shared_ptr<MeshNodeRecord> record_;

  // The engine and what it applies to; a stop that outlives its wait keeps them alive.
  struct Engine {
    std::unique_ptr<KyrStateMachine> state_machine;
    std::unique_ptr<FsmAdapter> adapter;
    std::shared_ptr<RaftNode> raft;
    Engine();
    Engine(Engine&&) noexcept;
    ~Engine();
  };

  // The registry's view, where the capability callbacks go; null without a registry.
  [[nodiscard]] std::shared_ptr<registry::RegistryState> registry_view() const;

  mutable std::mutex slots_mutex_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<CapnpTransport> transport_;
  std::shared_ptr<core::registry::ModuleRegistry> registry_;
  std::shared_ptr<registry::RegistryState> registry_view_;
  std::shared_ptr<core::registry::ModuleRegistry> worker_registry_;
  std::shared_ptr<NodeRouter> router_;
  std::map<std::string, boost::asio::ip::tcp::endpoint> configured_addresses_;
  // The services whose routes the registry callback has set: refreshed again whenever a
  // module or a node leaves, so that no route keeps naming where a provider was.
  std::set<std::string> routed_services_;  // under slots_mutex_

  mutable std::mutex initialized_mutex_;
  bool initialized_ = false;
  mutable std::mutex labels_mutex_;
  std::map<std::string, std::string> labels_;
};

// Brings `node` from created to running on the road its configuration names (control
// plane, worker, transport-only); success at once when it already runs.
boost::asio::awaitable<MeshResult<void>> start_mesh_node(std::shared_ptr<MeshNode> node, std::vector<std::string> peer_ids,
                                                         std::map<std::string, boost::asio::ip::tcp::endpoint> peer_addresses,
                                                         bool bootstrap);

// The election window of a node: [base + id mod spread, that + spread], spread =
// max(base / 10, 200). The engine draws its timeout from the window's start.
struct ElectionWindow {
  std::uint64_t min_ms = 0;
  std::uint64_t max_ms = 0;
  bool operator==(const ElectionWindow&) const = default;
};
[[nodiscard]] ElectionWindow election_window(std::uint64_t base_ms, std::uint64_t raft_id);

// "address:port", an IPv6 address in brackets.
[[nodiscard]] std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// One round of `__cluster_join` requests from `node` to each of `peers`, in order; each
// failure is logged once. The answers are not used: admission shows in the replicated
// configuration.
boost::asio::awaitable<void> send_cluster_join_requests(MeshNode& node, const std::vector<std::string>& peers,
                                                        std::uint64_t attempt);

// Stops the node in order: engine (bounded), transport, router, registry, database.
// Only the database steps fail it (`Storage`).
boost::asio::awaitable<MeshResult<void>> shutdown_mesh_node(std::shared_ptr<MeshNode> node);

}  // namespace kyr::core::mesh
