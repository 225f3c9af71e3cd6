#pragma once
// What the two mesh clusters of a process share: the nodes of this process in the
// ClusterManager, a coordinator of its own (database, registry, buses, key/value store,
// runtimes), the module table and its re-placement, the health monitor and failover
// tasks, the metrics and the ordered shutdown. LocalMeshCluster starts every node in
// this process; HostMeshCluster is a host's one node of a cluster of processes.
#include <atomic>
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

#include "core/async/bounded_channel.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/oneshot_channel.hpp"
#include "core/async/task.hpp"
#include "core/mesh/cluster/cluster_manager.hpp"
#include "core/mesh/cluster/mesh_cluster.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/storage/mesh_records.hpp"
#include "core/mesh_routing/failover_coordinator.hpp"
#include "core/mesh_routing/mesh_metrics.hpp"
#include "core/mesh_routing/module_replacement.hpp"
#include "core/mesh_routing/node_group_router.hpp"
#include "core/mesh_routing/node_health_monitor.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core {
class Runtime;
class EventBus;
class EventBusService;
namespace message_bus {
class MessageBus;
class MeshRouter;
}  // namespace message_bus
namespace registry {
class ModuleRegistry;
}
namespace services {
class KvStore;
class AssetResolver;
}  // namespace services
namespace runtime::native {
class NativeRuntime;
}
namespace runtime::wasm {
class WasmRuntimeProvider;
}
namespace process {
class ProcessRuntimeProvider;
}
}  // namespace kyr::core

namespace kyr::core::mesh_routing {

// Every fixed pause and limit of the cluster's creation and set-up; tests shorten them.
struct MeshClusterTimings {
  std::chrono::milliseconds node_creation_pause{50};
  std::chrono::milliseconds before_bootstrap_start{200};
  std::chrono::milliseconds after_followers{500};
  std::chrono::milliseconds after_workers{200};
  std::chrono::milliseconds after_all_starts{1000};
  std::chrono::milliseconds formation_skipped_pause{2000};
  std::chrono::milliseconds control_plane_start_limit{120000};
  std::chrono::milliseconds worker_start_limit{60000};
  std::chrono::milliseconds formation_wait{30000};
  std::chrono::milliseconds formation_poll{500};
  std::chrono::milliseconds node_health_period{5000};  // the failed-node reporting loop
  // The ordered shutdown: each background task, then all nodes together.
  std::chrono::milliseconds task_stop_wait{2000};
  std::chrono::milliseconds node_shutdown_wait{10000};
};

// Builds the coordinator's router over a control-plane node; none: the coordinator
// keeps no router.
using CoordinatorRouterFactory = std::function<boost::asio::awaitable<ResultOf<std::shared_ptr<message_bus::MeshRouter>, std::string>>(
    std::shared_ptr<mesh::MeshNode> node)>;

struct MeshClusterOptions {
  Runtime* runtime = nullptr;  // required; must outlive the cluster
  // The node's registry; none: the distributed registry.
  mesh::MeshRegistryFactory registry_factory;
  // Each node's router; none: nodes run without one.
  mesh::MeshRouterFactory node_router_factory;
  CoordinatorRouterFactory coordinator_router_factory;
  // Replaces the derived nodes' start timings when given.
  std::optional<mesh::MeshNodeTimings> node_timings;
  MeshClusterTimings timings;
  // Where non-persistent databases and node directories go; empty: TMPDIR, else /tmp.
  std::filesystem::path temp_dir;
  // The failover tasks' clock; none: the steady clock.
  std::shared_ptr<Clock> clock;
  // Starts a re-placed instance; none: the cluster's runtimes.
  InstanceDeployer deployer;
  // Run for every instance of a re-placed module (test handlers in test builds).
  std::function<void(const ModuleId&, const std::string&)> after_placement;
};

// A node's sort key in real_nodes: the number after "node-", else the largest value.
[[nodiscard]] std::uint64_t node_number(const std::string& node_id);

// Whether a node of this process runs: started, or a transport-only node whose start
// ended (that road leaves the state as it was).
[[nodiscard]] bool node_runs(const mesh::MeshNode& node);

// Failure-notification capacity: 3 per node, at most 1500.
[[nodiscard]] std::size_t failure_channel_capacity(std::uint32_t cluster_size);
// The number of node groups; 1 means no ring.
[[nodiscard]] std::uint64_t node_group_count(const mesh::MeshConfig& config);
// The health monitor's check interval and failure timeout for a cluster of `members`
// nodes; without it, of the configured size.
[[nodiscard]] std::pair<std::chrono::milliseconds, std::chrono::milliseconds> health_timing(const mesh::MeshConfig& config,
                                                                                            std::uint32_t members);
[[nodiscard]] std::pair<std::chrono::milliseconds, std::chrono::milliseconds> health_timing(const mesh::MeshConfig& config);

class MeshClusterBase : public mesh::MeshCluster, public std::enable_shared_from_this<MeshClusterBase> {
 public:
  ~MeshClusterBase() override;

  // --- mesh::MeshCluster ---
  boost::asio::awaitable<std::shared_ptr<mesh::RuntimeMesh>> first_node() override;
  boost::asio::awaitable<mesh::MeshResult<std::shared_ptr<mesh::RuntimeMesh>>> any_node() override;
  boost::asio::awaitable<std::vector<mesh::ClusterNodeRecord>> node_records() override;
  boost::asio::awaitable<void> shutdown() override;
  void force_shutdown() override;
  // Once per cluster: the failover task, the node health loop and the health monitor.
  boost::asio::awaitable<void> start_failover_tasks() override;
  boost::asio::awaitable<void> nodes_listed() override;
  boost::asio::awaitable<std::uint64_t> active_node_count() override;
  [[nodiscard]] std::shared_ptr<mesh::ClusterMetricsCollector> metrics_collector() const override { return metrics_; }

  // The nodes in ascending node number, ties in table order.
  [[nodiscard]] std::vector<std::shared_ptr<mesh::MeshNode>> real_nodes() const;
  [[nodiscard]] std::shared_ptr<mesh::MeshNode> first_real_node() const;

  void spawn_failover_task(FailureReceiver failures);
  void spawn_health_monitoring();

  // A sign of life of a node: any frame it sent.
  void note_seen(const std::string& node_id);
  // The dead node's instances move to active nodes of the module table.
  boost::asio::awaitable<mesh::MeshResult<void>> reschedule_modules_from_dead_node(std::string dead_node);

  [[nodiscard]] const mesh::MeshConfig& config() const { return config_; }
  [[nodiscard]] const std::shared_ptr<mesh::ClusterManager>& cluster_manager() const { return cluster_manager_; }
  [[nodiscard]] const std::shared_ptr<NodeHealthMonitor>& health_monitor() const { return health_monitor_; }
  [[nodiscard]] const std::shared_ptr<NodeGroupRouter>& node_group_router() const { return node_group_router_; }
  [[nodiscard]] const std::shared_ptr<MeshMetrics>& metrics() const { return metrics_; }
  [[nodiscard]] const std::shared_ptr<FailoverLedger>& failover_ledger() const { return ledger_; }
  // The coordinator database; null for a lone node, which has no other node to fail over to.
  [[nodiscard]] const std::shared_ptr<mesh::SqliteStorage>& storage() const { return storage_; }
  [[nodiscard]] const std::filesystem::path& storage_path() const { return storage_path_; }
  [[nodiscard]] const std::shared_ptr<registry::ModuleRegistry>& registry() const { return registry_; }
  [[nodiscard]] const std::shared_ptr<message_bus::MessageBus>& message_bus() const { return message_bus_; }
  [[nodiscard]] const std::shared_ptr<EventBusService>& event_bus() const { return event_bus_; }
  [[nodiscard]] std::shared_ptr<message_bus::MeshRouter> coordinator_router() const;
  [[nodiscard]] ModuleInstanceTable module_instances() const;
  [[nodiscard]] const CancellationToken& shutdown_token() const { return shutdown_token_; }
  [[nodiscard]] std::size_t background_task_count() const;

 protected:
  MeshClusterBase(mesh::MeshConfig config, MeshClusterOptions options);

  // How the health monitor watches the members: the pings, who decides, who else to track.
  [[nodiscard]] virtual NodeHealthHooks health_hooks(std::chrono::milliseconds failure_timeout) = 0;
  // Whether this process lists the table's nodes active in the registry now.
  [[nodiscard]] virtual bool lists_members_here() const = 0;
  // Awaited for each instance a re-placement started; none: nothing.
  [[nodiscard]] virtual std::function<boost::asio::awaitable<void>(ModuleId, std::string)> placed_hook() { return {}; }
  // The number of members the health monitor and the failure channel are sized for.
  [[nodiscard]] virtual std::uint32_t member_total() const = 0;

  // The coordinator (its database unless `keep_database` is false, its services, the
  // node-group router) and the start of the first node's opening. On failure the
  // temporary files are the creation's to remove.
  boost::asio::awaitable<mesh::MeshResult<void>> build_coordinator(bool keep_database);
  // The failure channel and the health monitor for member_total() members.
  void build_health_monitor();
  // Creates every node of the layout, each with its database, engine storage and TLS
  // material, in layout order; none started.
  boost::asio::awaitable<mesh::MeshResult<std::vector<std::shared_ptr<mesh::MeshNode>>>> create_nodes();
  // The metrics read this process's first node.
  void feed_metrics();
  // After a failed creation: the monitor's channel closes and started nodes stop.
  boost::asio::awaitable<void> undo_creation();

  // A creation that failed first waits out that opening: the directory may go with it.
  boost::asio::awaitable<void> drop_first_node();
  // The start's listing, awaited by nodes_listed; begun once, by whichever comes first.
  void begin_listing();
  // A pass of list_nodes_active on a task of its own, begun from the health monitor's sweep.
  void spawn_list_nodes_active();
  void add_background_task(TaskHandle task);
  // A failed node seen again: MarkNodeHealthy through the distributed registry, if any.
  boost::asio::awaitable<void> report_recovery(std::string node_id);
  void remove_temporary_files();

  // Whatever the creation leaves behind on failure is removed with it.
  struct CreationCleanup {
    MeshClusterBase* cluster;
    bool armed = true;
    ~CreationCleanup() {
      if (armed) cluster->remove_temporary_files();
    }
  };

  const mesh::MeshConfig config_;
  MeshClusterOptions options_;
  std::shared_ptr<mesh::ClusterManager> cluster_manager_;
  std::shared_ptr<mesh::SqliteStorage> storage_;
  std::filesystem::path storage_path_;

  std::shared_ptr<registry::ModuleRegistry> registry_;
  std::shared_ptr<message_bus::MessageBus> message_bus_;
  std::shared_ptr<services::KvStore> kv_store_;
  std::shared_ptr<EventBus> event_bus_impl_;
  std::shared_ptr<EventBusService> event_bus_;
  std::shared_ptr<services::AssetResolver> assets_;
  std::shared_ptr<runtime::native::NativeRuntime> native_runtime_;
  std::shared_ptr<runtime::wasm::WasmRuntimeProvider> wasm_runtime_;
  std::shared_ptr<process::ProcessRuntimeProvider> process_runtime_;

  mutable std::mutex router_mutex_;
  std::shared_ptr<message_bus::MeshRouter> coordinator_router_;
  std::shared_ptr<ModuleTable> module_table_ = std::make_shared<ModuleTable>();

  CancellationToken shutdown_token_;
  mutable std::mutex tasks_mutex_;
  std::vector<TaskHandle> background_tasks_;
  std::shared_ptr<NodeHealthMonitor> health_monitor_;
  std::shared_ptr<NodeGroupRouter> node_group_router_;
  std::shared_ptr<MeshMetrics> metrics_ = std::make_shared<MeshMetrics>();
  std::shared_ptr<FailoverLedger> ledger_ = std::make_shared<FailoverLedger>();
  std::shared_ptr<Clock> clock_;

 private:
  struct FirstNode;
  // Lays the nodes out and begins opening the first node's database, the part of the
  // start that takes longest; create_nodes goes on from there.
  mesh::MeshResult<void> begin_first_node();
  // The node's directory (made, or a private temporary one) and its database's path.
  mesh::MeshResult<std::filesystem::path> node_database(mesh::MeshNodeConfig& node_config);
  [[nodiscard]] InstanceDeployer runtime_deployer() const;
  boost::asio::awaitable<void> list_nodes_active();
  // A pass of list_nodes_active on a task of its own; `then` runs once it ended, failed or not.
  void spawn_listing(std::move_only_function<void()> then);

  bool storage_is_temporary_ = false;
  std::vector<std::filesystem::path> temporary_dirs_;
  std::mutex temporary_mutex_;
  std::shared_ptr<FirstNode> first_node_;  // until create_nodes takes it

  std::optional<FailureSender> failure_tx_;
  std::optional<FailureReceiver> pending_failures_;  // until the failover task takes it
  std::atomic<bool> listing_active_{false};
  std::mutex listed_mutex_;
  std::optional<OneshotReceiver<bool>> listed_;  // the start's listing, until awaited
  bool listing_begun_ = false;                    // under listed_mutex_
};

}  // namespace kyr::core::mesh_routing
