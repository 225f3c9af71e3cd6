/*
 * Holds what a cluster of mesh nodes does whichever subclass supplies the hooks: building the
 * coordinator's services, creating nodes over their databases, watching health, moving modules off
 * dead nodes and tearing down. build_coordinator also begins opening the first node's database,
 * create_nodes takes that opening over, and start_failover_tasks consumes the receiving end of the
 * failure channel. Failed node ids travel through that channel to the failover task, which calls
 * back into the cluster through a weak pointer. The background tasks share one shutdown token,
 * which shutdown, force_shutdown and the destructor each cancel first. Separate mutexes guard the
 * task list, the router, the module table, the temporary paths and the listing state.
 */
#include "core/mesh_routing/mesh_cluster_base.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>

#include "core/async/blocking_pool.hpp"
#include "core/async/pause.hpp"
#include "core/async/race.hpp"
#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/formats/utf8.hpp"
#include "core/formats/uuid.hpp"
#include "core/events/event_bus.hpp"
#include "core/log/log.hpp"
#include "core/mesh/cluster/engine_storage.hpp"
#include "core/mesh/cluster/mesh_node_configs.hpp"
#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/tls/mesh_tls.hpp"
#include "core/mesh_routing/failover_coordinator.hpp"
#include "core/mesh_routing/mesh_router.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/message_bus/mesh_router.hpp"
#include "core/message_bus/resilient_message_bus.hpp"
#include "core/registry/distributed_registry.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/registry/mesh_registry_factory.hpp"
#include "core/runtime/native/native_runtime.hpp"
#include "core/runtime/process/provider.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "core/services/assets.hpp"
#include "core/services/in_memory_kv_store.hpp"

namespace kyr::core::mesh_routing {

namespace fs = std::filesystem;
using mesh::MeshError;
using mesh::MeshResult;
using std::chrono::milliseconds;

namespace {

// Each node's PEM texts and, with TLS on, its transport's contexts built from them (none
// where building failed: the node's start builds again and reports why).
struct NodeTls {
  std::vector<mesh::NodeTlsMaterial> material;
  // Same length as material and matched to it by index. With TLS off each slot stays null.
  std::vector<std::shared_ptr<const mesh::MeshTlsConfigs>> built;
};

// Fails only when the material itself cannot be derived. A context that cannot be built leaves its
// slot null and the loop goes on, so one bad node does not hide the others.
MeshResult<NodeTls> make_node_tls(const mesh::MeshConfig& config) {
  auto material = mesh::derive_node_tls(config);
  if (!material) return std::unexpected(std::move(material.error()));
  NodeTls out;
  out.built.resize(material->size());
  if (config.tls_enabled) {
    for (std::size_t i = 0; i < material->size(); ++i) {
      const auto& m = (*material)[i];
      // The CA is passed with an empty key, since only its certificate takes part here; the node's
      // own pair carries both halves.
      auto built = mesh::build_tls_configs(mesh::CertifiedKey{m.ca_cert_pem, {}, m.ca_objects},
                                           mesh::CertifiedKey{m.node_cert_pem, m.node_key_pem, m.node_objects}, m.node_id);
      if (built) out.built[i] = std::make_shared<const mesh::MeshTlsConfigs>(std::move(*built));
    }
  }
  // Moved only after the loop, which reads the entries by reference.
  out.material = std::move(*material);
  return out;
}

constexpr std::string_view kTarget = "kyr_core::mesh::runtime_mesh";
constexpr std::string_view kMeshTarget = "kyr_core::mesh";
// Reached at 500 nodes, as failure_channel_capacity allows three entries per node.
constexpr std::size_t kMaxFailureCapacity = 1500;
constexpr std::uint32_t kGroupingThreshold = 250;

// The configured directory wins, then TMPDIR, then /tmp. A TMPDIR that is set but empty counts as
// unset, otherwise the files would land relative to the working directory.
fs::path temp_root(const MeshClusterOptions& options) {
  if (!options.temp_dir.empty()) return options.temp_dir;
  const char* dir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read at set-up
  return (dir != nullptr && *dir != '\0') ? fs::path(dir) : fs::path("/tmp");
}

// A new file only this process's user may read (0600), never an existing one.
MeshResult<fs::path> make_temp_file(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  // mkstemps needs the six X's directly before the suffix and writes the chosen name over them, so
  // the buffer must be mutable and holds the real path afterwards.
  std::string pattern = (dir / fmt::format("{}XXXXXX{}", prefix, suffix)).string();
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    return std::unexpected(MeshError::configuration(
        fmt::format("Failed to create storage directory: {}", std::error_code(errno, std::generic_category()).message())));
  }
  ::close(fd);
  // The descriptor is closed but the empty file stays, which keeps the name taken. SQLite accepts
  // an empty file as a new database.
  return fs::path(pattern);
}

// A new directory only this process's user may enter (0700).
// The cluster removes it itself (at shutdown or a failed creation), so the guard lets go.
MeshResult<fs::path> make_temp_dir(const fs::path& dir, std::string_view prefix) {
  auto created = TempDir::create_in(dir, prefix);
  if (!created) {
    return std::unexpected(
        MeshError::configuration(fmt::format("Failed to create data directory: {}", created.error().code().message())));
  }
  return created->release();
}

// The node routers `factory` makes count their requests in the cluster's metrics.
boost::asio::awaitable<ResultOf<std::shared_ptr<mesh::NodeRouter>, std::string>> make_reporting_router(
    std::shared_ptr<MeshMetrics> metrics, mesh::MeshRouterFactory factory, std::shared_ptr<mesh::MeshNode> node) {
  auto made = co_await factory(std::move(node));
  if (made) {
    // A factory may return another kind of router; that one is passed on unchanged and simply does
    // not report.
    if (auto router = std::dynamic_pointer_cast<MeshRouter>(*made)) router->report_to(metrics);
  }
  co_return made;
}

mesh::MeshRouterFactory reporting_to(std::shared_ptr<MeshMetrics> metrics, mesh::MeshRouterFactory factory) {
  // An empty factory stays empty. Wrapped, it would test as present and then fail when called.
  if (!factory) return factory;
  return [metrics = std::move(metrics), factory = std::move(factory)](std::shared_ptr<mesh::MeshNode> node) {
    // Metrics and factory go in as by-value parameters, so the coroutine's frame owns copies and
    // does not depend on this closure staying alive.
    return make_reporting_router(metrics, factory, std::move(node));
  };
}

}  // namespace

// Sort key for node ids: "node-12" gives 12 and "node-+7" gives 7. Anything else, such as "node-",
// "node-1a" or a number too large for 64 bits, gives the largest value and so sorts last.
std::uint64_t node_number(const std::string& node_id) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  constexpr std::string_view kPrefix = "node-";
  if (node_id.size() <= kPrefix.size() || !node_id.starts_with(kPrefix)) return kLast;
  std::string_view rest = std::string_view(node_id).substr(kPrefix.size());
  // from_chars accepts no leading plus, so one is dropped by hand. "node-+" is then empty, which
  // needs its own test below because all_of is true for an empty range.
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty() || !std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) return kLast;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size()) return kLast;
  return value;
}

// A transport-only node does not have to reach Started: once initialized it counts as running
// while still in Created.
bool node_runs(const mesh::MeshNode& node) {
  const auto state = node.state();
  if (state == mesh::MeshNodeState::Started) return true;
  return node.config().transport_only && state == mesh::MeshNodeState::Created && node.initialized();
}

std::size_t failure_channel_capacity(std::uint32_t cluster_size) {
  // Widened to size_t before multiplying, so a large 32-bit size cannot wrap. 10 nodes give 30,
  // 500 or more give 1500.
  return std::min<std::size_t>(std::size_t{3} * cluster_size, kMaxFailureCapacity);
}

// An explicit count takes precedence, with 0 raised to 1. Otherwise the size is divided by the
// threshold and rounded up: 250 nodes give 1 group, 251 give (251 + 249) / 250 = 2, and 501 give
// 3.
std::uint64_t node_group_count(const mesh::MeshConfig& config) {
  if (config.node_group_count) return *config.node_group_count > 1 ? *config.node_group_count : 1;
  if (config.cluster_size <= kGroupingThreshold) return 1;
  return (config.cluster_size + kGroupingThreshold - 1) / kGroupingThreshold;
}

std::pair<milliseconds, milliseconds> health_timing(const mesh::MeshConfig& config) {
  return health_timing(config, config.cluster_size);
}

// Returns the check interval and the failure timeout. With adaptive timeouts both grow with the
// logarithm of the member count. For 8 members and a scale of 0.5 the factor is 1 + 0.5 * 3 = 2.5,
// if the cap allows it; a heartbeat of 100 ms then becomes 250 ms, and an election timeout of 300
// ms becomes 750 ms, which doubles to a failure timeout of 1500 ms.
std::pair<milliseconds, milliseconds> health_timing(const mesh::MeshConfig& config, std::uint32_t members) {
  if (!config.adaptive_timeouts) return {milliseconds(2000), milliseconds(5000)};
  const std::uint32_t n = members;
  double factor = 1.0;
  // For zero or one member the factor stays 1, which also avoids the logarithm of zero.
  if (n >= 2) {
    factor = 1.0 + config.timeout_scale * std::log2(static_cast<double>(n));
    // std::min would hand a NaN first argument straight back, as comparisons with NaN are false,
    // so NaN is replaced by the cap explicitly.
    factor = std::isnan(factor) ? config.max_timeout_factor : std::min(factor, config.max_timeout_factor);
  }
  // Converting a double outside the integer's range is undefined behaviour, so both ends are cut
  // off first. The upper bound is 2^64, the first double that no longer fits. Fractions are
  // dropped.
  auto to_ms = [](double value) -> std::uint64_t {
    if (!(value > 0.0)) return 0;  // negative and NaN
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
  };
  const std::uint64_t check = to_ms(static_cast<double>(config.base_heartbeat_ms) * factor);
  const std::uint64_t election = to_ms(static_cast<double>(config.base_election_timeout_ms) * factor);
  // The doubling saturates instead of wrapping, since a wrapped value would be a very short
  // timeout and make live nodes look dead.
  const std::uint64_t failure = election > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : 2 * election;
  // Durations are signed: clamp to what milliseconds can hold.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
  return {milliseconds(static_cast<milliseconds::rep>(std::min(check, kMax))),
          milliseconds(static_cast<milliseconds::rep>(std::min(failure, kMax)))};
}

MeshClusterBase::MeshClusterBase(mesh::MeshConfig config, MeshClusterOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

MeshClusterBase::~MeshClusterBase() {
  // What force_shutdown does, without its lines: the host's release has called it (and
  // logged it) already, and a cluster dropped otherwise was never forced.
  shutdown_token_.cancel();
  const std::lock_guard lock(tasks_mutex_);
  // Tasks are aborted without waiting for them, as a destructor cannot co_await. An orderly end
  // that waits is what shutdown does.
  for (auto& task : background_tasks_) task.abort();
  background_tasks_.clear();
}

// ---- accessors ----

std::vector<std::shared_ptr<mesh::MeshNode>> MeshClusterBase::real_nodes() const {
  auto nodes = cluster_manager_->all_nodes();
  if (nodes.empty()) {
    KYR_LOG_ERROR(kTarget, "No nodes found in cluster manager! This indicates a bug in cluster initialization.");
    return nodes;
  }
  // Sorted by number, so node-2 comes before node-10, which text order would reverse. Ids without
  // a usable number go last and keep the manager's order among themselves.
  std::ranges::stable_sort(nodes, {}, [](const auto& node) { return node_number(node->id()); });
  KYR_LOG_DEBUG(kTarget,
                fmt::format("Returning {} REAL distributed nodes from cluster manager (sorted numerically)", nodes.size()));
  return nodes;
}

// The lowest-numbered node of this process, or null when there is none. The failover registry,
// recovery reports and metrics all go through this node.
std::shared_ptr<mesh::MeshNode> MeshClusterBase::first_real_node() const {
  auto nodes = real_nodes();
  return nodes.empty() ? nullptr : nodes.front();
}

boost::asio::awaitable<std::shared_ptr<mesh::RuntimeMesh>> MeshClusterBase::first_node() {
  co_return first_real_node();
}

// Takes the manager's first entry without sorting, so it need not be the node first_node returns.
// An empty cluster is an error here, whereas first_node yields null.
boost::asio::awaitable<MeshResult<std::shared_ptr<mesh::RuntimeMesh>>> MeshClusterBase::any_node() {
  auto nodes = cluster_manager_->all_nodes();
  if (nodes.empty()) co_return std::unexpected(MeshError::configuration("No nodes available in cluster"));
  co_return std::shared_ptr<mesh::RuntimeMesh>(nodes.front());
}

boost::asio::awaitable<std::vector<mesh::ClusterNodeRecord>> MeshClusterBase::node_records() {
  std::vector<mesh::ClusterNodeRecord> out;
  for (const auto& node : cluster_manager_->all_nodes()) out.push_back(node->record());
  co_return out;
}

boost::asio::awaitable<std::uint64_t> MeshClusterBase::active_node_count() {
  std::uint64_t active = 0;
  // Counts by the state in the manager's table, not by whether a node object runs in this process.
  for (const auto& [id, info] : cluster_manager_->nodes_snapshot()) active += info.state == mesh::kNodeActive ? 1 : 0;
  co_return active;
}

std::shared_ptr<message_bus::MeshRouter> MeshClusterBase::coordinator_router() const {
  // The pointer is copied under the lock, so the caller keeps its router even if the member is
  // replaced afterwards.
  const std::lock_guard lock(router_mutex_);
  return coordinator_router_;
}

ModuleInstanceTable MeshClusterBase::module_instances() const {
  // The mutex lives in the table because failover closures share the table without holding the
  // cluster. The caller gets a full copy, which later placements do not change.
  const std::lock_guard lock(module_table_->mutex);
  return module_table_->modules;
}

std::size_t MeshClusterBase::background_task_count() const {
  const std::lock_guard lock(tasks_mutex_);
  return background_tasks_.size();
}

// ---- background tasks ----

void MeshClusterBase::add_background_task(TaskHandle task) {
  // Only listed tasks are counted by background_task_count and stopped one by one in shutdown.
  std::unique_lock lock(tasks_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Never wait here: the task runs on unlisted and ends with the token.
    task.detach();
    return;
  }
  background_tasks_.push_back(std::move(task));
}

void MeshClusterBase::spawn_failover_task(FailureReceiver failures) {
  FailoverContext context;
  // The replicated path when this process's first node holds the distributed registry.
  if (auto node = first_real_node()) {
    // With any other kind of registry, context.registry stays as constructed and the coordinator
    // is left with the local callbacks set below.
    if (auto distributed = std::dynamic_pointer_cast<registry::DistributedRegistry>(node->registry())) {
      context.registry = failover_registry(std::move(distributed));
    }
  }
  // The cluster lists this task and the task holds the context, so a strong pointer here would be
  // a cycle that keeps the cluster from ever being destroyed.
  std::weak_ptr<MeshClusterBase> weak = weak_from_this();
  context.reschedule = [weak](std::string node_id) -> boost::asio::awaitable<MeshResult<void>> {
    // The lock holds the cluster alive for the whole re-placement. Once the cluster is gone the
    // call returns an error instead of touching freed members.
    auto self = weak.lock();
    if (!self) co_return std::unexpected(MeshError::configuration("No healthy nodes available for rescheduling"));
    co_return co_await self->reschedule_modules_from_dead_node(std::move(node_id));
  };
  // Captures the shared table rather than the cluster, so it works without the weak pointer. It
  // counts instances, not modules: one module with two instances on the node adds 2.
  context.instances_on = [table = module_table_](const std::string& node_id) {
    const std::lock_guard lock(table->mutex);
    std::size_t count = 0;
    for (const auto& [id, instances] : table->modules) {
      count += static_cast<std::size_t>(
          std::ranges::count_if(instances, [&](const ModuleInstance& i) { return i.node_id == node_id; }));
    }
    return count;
  };
  context.metrics = metrics_;
  context.ledger = ledger_;
  context.clock = clock_;
  auto task = spawn_task(options_.runtime->executor(), "mesh-failover", shutdown_token_,
                         [failures = std::move(failures), context = std::move(context)](CancellationToken token) {
                           return run_failover_coordinator(std::move(token), failures, context);
                         });
  add_background_task(std::move(task));
}

void MeshClusterBase::spawn_health_monitoring() {
  // The sender exists only after build_health_monitor, so without that call no task is started.
  if (!failure_tx_) return;
  // A second watcher beside the NodeHealthMonitor. Both get the same failure sender, ledger and
  // clock, and the failover task reads the other end of that channel.
  auto task = spawn_task(options_.runtime->executor(), "mesh-node-health", shutdown_token_,
                         [manager = cluster_manager_, failures = *failure_tx_, ledger = ledger_, clock = clock_,
                          period = options_.timings.node_health_period](CancellationToken token) {
                           return run_node_health_monitoring(std::move(token), manager, failures, ledger, clock, period);
                         });
  add_background_task(std::move(task));
}

// Submits MarkNodeHealthy through the replicated registry, and does nothing when the first node
// holds no distributed one. A failed submission is only logged, so callers such as
// list_nodes_active go on to the next node.
boost::asio::awaitable<void> MeshClusterBase::report_recovery(std::string node_id) {
  auto node = first_real_node();
  auto distributed = node ? std::dynamic_pointer_cast<registry::DistributedRegistry>(node->registry()) : nullptr;
  if (!distributed) co_return;
  // Wall-clock seconds rather than clock_, because the command is replicated and a steady clock's
  // reading means nothing on another host.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  KyrCommand healthy{commands::MarkNodeHealthy{node_id, now}};
  auto submitted = co_await distributed->submit_command(std::move(healthy));
  if (!submitted) {
    KYR_LOG_ERROR(kTarget, fmt::format("Failed to submit MarkNodeHealthy for node {}: {}", node_id,
                                       submitted.error().to_string()));
  }
}

void MeshClusterBase::note_seen(const std::string& node_id) {
  // Frames or other signs of life that arrive before the monitor is built are ignored.
  if (health_monitor_) health_monitor_->note_seen(node_id);
}

boost::asio::awaitable<MeshResult<void>> MeshClusterBase::reschedule_modules_from_dead_node(std::string dead_node) {
  // Gathered anew for each dead node, so the storage, group router and monitor are those the
  // cluster has now, not those it had when the failover task was spawned. The storage is null when
  // no coordinator database was kept.
  ReplacementParts parts;
  parts.cluster_manager = cluster_manager_;
  parts.table = module_table_;
  parts.storage = storage_;
  // A deployer from the options replaces the cluster's own runtimes entirely.
  parts.deploy = options_.deployer ? options_.deployer : runtime_deployer();
  parts.groups = node_group_router_;
  parts.monitor = health_monitor_;
  parts.after_placement = options_.after_placement;
  parts.register_placed = placed_hook();
  parts.clock = clock_;
  // The qualified name picks the free function. The parts live in this coroutine's frame until it
  // finishes, so what it refers to stays valid.
  co_return co_await mesh_routing::reschedule_modules_from_dead_node(parts, std::move(dead_node));
}

// Ends the tasks without waiting and without suspending, so it can be called outside a coroutine.
// Stopping nodes, closing the storage and removing temporary files are left to shutdown.
void MeshClusterBase::force_shutdown() {
  KYR_LOG_WARN(kTarget, "MeshCluster force_shutdown: cancelling all background tasks");
  shutdown_token_.cancel();
  // Does not block if another thread holds the list. The token is cancelled by then, so tasks that
  // watch it still end by themselves.
  std::unique_lock lock(tasks_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    KYR_LOG_WARN(kTarget, "MeshCluster force_shutdown: could not acquire task lock, tasks may still be running");
    return;
  }
  // Emptying the list means a later shutdown or the destructor finds nothing to stop a second
  // time.
  auto tasks = std::exchange(background_tasks_, {});
  for (auto& task : tasks) task.abort();
  if (!tasks.empty()) {
    KYR_LOG_WARN(kTarget, fmt::format("MeshCluster force_shutdown: aborted {} background tasks", tasks.size()));
  }
}

// The order matters: tasks first, so that no failover re-places modules while nodes go down, then
// the nodes, the runtimes, the coordinator database and last the temporary files beneath them.
boost::asio::awaitable<void> MeshClusterBase::shutdown() {
  shutdown_token_.cancel();
  std::vector<TaskHandle> tasks;
  {
    // The list is taken out in its own scope because a mutex must not be held across the co_await
    // below: the coroutine may resume on another thread, and a std::mutex has to be unlocked by
    // the thread that locked it.
    const std::lock_guard lock(tasks_mutex_);
    tasks = std::exchange(background_tasks_, {});
  }
  // Tasks are stopped one after another, each with its own wait, so the longest total grows with
  // the number of listed tasks.
  for (auto& task : tasks) (void)co_await task.stop(options_.timings.task_stop_wait);

  // Run as a separate task so that the wait for it can be bounded. It captures the manager by
  // shared pointer, not this cluster, so it does not rely on the cluster's members.
  auto nodes = spawn_task(options_.runtime->executor(), "mesh-cluster-shutdown",
                          [manager = cluster_manager_](CancellationToken) -> boost::asio::awaitable<void> {
                            auto stopped = co_await manager->shutdown();
                            if (!stopped) {
                              KYR_LOG_ERROR(kTarget, fmt::format("Cluster shutdown failed: {}", stopped.error().to_string()));
                            }
                          });
  auto waited = co_await nodes.wait_for(options_.timings.node_shutdown_wait);
  if (!waited) {
    KYR_LOG_WARN(kTarget, "Cluster manager shutdown timed out, forcing cleanup");
    nodes.abort();
  }
  // What a re-placement deployed into the cluster's own runtimes stops with it (native
  // modules are deployed into the WebAssembly runtime there).
  const std::array<std::shared_ptr<runtime::RuntimeProvider>, 2> providers{
      std::static_pointer_cast<runtime::RuntimeProvider>(wasm_runtime_),
      std::static_pointer_cast<runtime::RuntimeProvider>(process_runtime_)};
  for (const auto& provider : providers) {
    // The WebAssembly runtime is null in a cluster of one node, where build_coordinator creates
    // none.
    if (!provider) continue;
    if (auto stopped = co_await provider->shutdown(); !stopped) {
      KYR_LOG_WARN(kTarget, fmt::format("Cluster runtime shutdown failed: {}", stopped.error().to_string()));
    }
  }
  // Closed before its file may be deleted on the next line.
  if (storage_) (void)co_await storage_->close_mesh_db();
  remove_temporary_files();
}

// Can be called repeatedly: the flag and the list are cleared, so a second call removes nothing.
// Errors are ignored, and a file that is already missing is not one.
void MeshClusterBase::remove_temporary_files() {
  const std::lock_guard lock(temporary_mutex_);
  std::error_code ec;
  if (storage_is_temporary_) {
    // SQLite in WAL mode keeps "-wal" and "-shm" files beside the database, so removing the main
    // file alone would leave them behind.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(storage_path_.string() + suffix), ec);
    storage_is_temporary_ = false;
  }
  for (const auto& dir : temporary_dirs_) fs::remove_all(dir, ec);
  temporary_dirs_.clear();
}

// ---- node set-up ----

using OpenJob = BlockingFuture<StorageResult<std::shared_ptr<mesh::SqliteStorage>>>;

// Carries an opening under way from begin_first_node to create_nodes or drop_first_node, whichever
// takes it. The outer pointer of engine is a slot shared with the job on the pool; the inner one
// stays null when the database already existed.
struct MeshClusterBase::FirstNode {
  // The configurations of all nodes, not only of the first, so the layout is derived once.
  std::vector<mesh::MeshNodeConfig> configs;
  fs::path path;
  // Empty when the layout holds no nodes.
  std::optional<OpenJob> open;
  // Filled on the pool once a database that did not exist is made: the engine's
  // connections then open beside the storage's own. Read only after `open` has ended.
  std::shared_ptr<std::shared_ptr<mesh::EngineStorageOpening>> engine =
      std::make_shared<std::shared_ptr<mesh::EngineStorageOpening>>();
};

// Prepares the directory and returns the database path without opening anything. It changes the
// configuration in place, the timings and, without persistent directories, data_dir, so it must
// run before the configuration is moved into its node.
MeshResult<fs::path> MeshClusterBase::node_database(mesh::MeshNodeConfig& node_config) {
  if (options_.node_timings) node_config.timings = *options_.node_timings;
  if (!config_.persistent_node_dirs) {
    // Never a predictable name in a shared directory: a fresh private one.
    auto dir = make_temp_dir(temp_root(options_), "kyr-mesh-");
    if (!dir) return std::unexpected(std::move(dir.error()));
    {
      const std::lock_guard lock(temporary_mutex_);
      // Recorded as soon as it exists, so that remove_temporary_files finds it even if a later
      // step of the creation fails.
      temporary_dirs_.push_back(*dir);
    }
    node_config.data_dir = *dir;
  } else {
    std::error_code ec;
    fs::create_directories(node_config.data_dir, ec);
    if (ec) return std::unexpected(MeshError::configuration(fmt::format("Failed to create data directory: {}", ec.message())));
  }
  std::string file_id = node_config.node_id;
  // A slash in the id would point into a subdirectory that does not exist: "a/b" gives
  // mesh_a_b.db.
  std::ranges::replace(file_id, '/', '_');
  fs::path db_path = node_config.data_dir / fmt::format("mesh_{}.db", file_id);
  KYR_LOG_INFO(kMeshTarget,
               fmt::format("🗄️  Creating SqliteStorage for node {} at path: {}", node_config.node_id, db_path.string()));
  return db_path;
}

// Starts the opening and returns without waiting for it. first_node_ is set last, so after an
// error it is still empty and there is nothing to drop.
MeshResult<void> MeshClusterBase::begin_first_node() {
  auto derived = mesh::derive_node_layout(config_);
  if (!derived) return std::unexpected(std::move(derived.error()));
  auto first = std::make_shared<FirstNode>();
  first->configs = std::move(*derived);
  if (!first->configs.empty()) {
    auto path = node_database(first->configs[0]);
    if (!path) return std::unexpected(std::move(path.error()));
    first->path = std::move(*path);
    auto& pool = options_.runtime->blocking_pool();
    // Runs on a pool thread, possibly after this function has returned, so it owns copies of the
    // slot, path and key. The pool is held by reference and belongs to the runtime.
    auto made = [&pool, slot = first->engine, path = first->path, key = first->configs[0].master_key] {
      *slot = std::make_shared<mesh::EngineStorageOpening>(pool, path, key);
    };
    first->open.emplace(mesh::SqliteStorage::begin_open_mesh_db_wal(pool, first->path, first->configs[0].master_key, {},
                                                                   std::move(made)));
  }
  first_node_ = std::move(first);
  return {};
}

boost::asio::awaitable<void> MeshClusterBase::drop_first_node() {
  // Moving the pointer out makes a second call do nothing. The result of the opening is discarded;
  // only its end matters.
  auto first = std::move(first_node_);
  // Its directory may go with the failed creation: the opening ends first.
  if (first && first->open) (void)co_await mesh::SqliteStorage::opened(std::move(*first->open));
}

// Builds the nodes one after another in layout order. Each database is open before its node is
// made, and the first error ends the whole creation.
boost::asio::awaitable<MeshResult<std::vector<std::shared_ptr<mesh::MeshNode>>>> MeshClusterBase::create_nodes() {
  const auto& t = options_.timings;
  // build_coordinator has normally begun this already; called without it, the method begins the
  // opening itself.
  if (!first_node_) {
    if (auto begun = begin_first_node(); !begun) co_return std::unexpected(std::move(begun.error()));
  }
  const auto first = std::move(first_node_);
  auto& configs = first->configs;
  auto& pool = options_.runtime->blocking_pool();
  // The certificates and the transports' TLS contexts are milliseconds of CPU: made on the
  // blocking pool while the first node's database opens.
  auto tls_job = start_blocking(pool, [config = config_] { return make_node_tls(config); });
  std::optional<NodeTls> tls;

  auto registry_factory = options_.registry_factory ? options_.registry_factory : registry::distributed_registry_factory();
  std::vector<std::shared_ptr<mesh::MeshNode>> nodes;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    auto& node_config = configs[i];
    fs::path db_path;
    std::optional<OpenJob> job;
    if (i == 0) {
      db_path = first->path;
      job = std::move(first->open);
    } else {
      auto path = node_database(node_config);
      if (!path) co_return std::unexpected(std::move(path.error()));
      db_path = std::move(*path);
      job.emplace(mesh::SqliteStorage::begin_open_mesh_db_wal(pool, db_path, node_config.master_key));
    }
    auto opened = co_await mesh::SqliteStorage::opened(std::move(*job));
    if (!opened) co_return std::unexpected(MeshError::storage(opened.error().to_string()));
    // The engine's log and state machine open on the pool while the node and its
    // transport are made (begun already when the first node's database was new).
    std::shared_ptr<mesh::EngineStorageOpening> engine_storage;
    // The slot may be read only now, after the opening has ended, because the job on the pool
    // writes it without a lock.
    if (i == 0) engine_storage = std::move(*first->engine);
    if (!engine_storage) engine_storage = std::make_shared<mesh::EngineStorageOpening>(pool, db_path, node_config.master_key);
    // Awaited once, in the first pass, and as late as possible: by then the engine's opening is
    // under way too, so the waits overlap.
    if (!tls) {
      auto made = co_await tls_job.get();
      // Two layers of failure: the outer result is the pool job itself, the inner one the
      // derivation of the certificates.
      if (!made) {
        co_return std::unexpected(MeshError::configuration(fmt::format("TLS set-up failed: {}", made.error().to_string())));
      }
      if (!*made) co_return std::unexpected(std::move(made->error()));
      tls.emplace(std::move(**made));
      // Must come before the first node_config is moved below. It writes into configs, and
      // node_config refers to an element of it, so this and the later passes see their material.
      // The built contexts stay in tls for the other nodes.
      mesh::give_node_tls(configs, std::move(tls->material));
    }

    mesh::MeshNodeParts parts;
    parts.runtime = options_.runtime;
    parts.storage = std::move(*opened);
    parts.database = db_path;
    parts.registry_factory = registry_factory;
    parts.router_factory = reporting_to(metrics_, options_.node_router_factory);
    if (i < tls->built.size()) parts.tls = tls->built[i];
    parts.engine_storage = std::move(engine_storage);
    // Copied out for the log line, since node_config is moved from on the way there.
    const std::string id = node_config.node_id;
    const std::string listen = mesh::endpoint_text(node_config.listen_addr);
    nodes.push_back(mesh::MeshNode::create(std::move(node_config), std::move(parts)));
    KYR_LOG_INFO(kTarget, fmt::format("Created REAL node {}: {} at {}", i, id, listen));
    // A pause between nodes but not after the last: five nodes make four pauses.
    if (i + 1 < configs.size()) co_await pause(t.node_creation_pause);
  }

  co_return nodes;
}

// ---- creation ----

boost::asio::awaitable<MeshResult<void>> MeshClusterBase::build_coordinator(bool keep_database) {
  // The services are made in dependency order: the bus needs the registry, the event bus needs the
  // bus and the key-value store, and the process runtime needs all of them.
  const std::uint32_t n = config_.cluster_size;
  // The coordinator database feeds the failover table, which moves a failed node's
  // modules to another node of this process: a lone node has none to move them to.
  if (!keep_database) {
    KYR_LOG_INFO(kTarget, "Single node: no coordinator database");
  } else if (config_.persistent_node_dirs) {
    storage_path_ = config_.data_dir / "coordinator.db";
    std::error_code ec;
    if (storage_path_.has_parent_path()) fs::create_directories(storage_path_.parent_path(), ec);
    if (ec) {
      co_return std::unexpected(MeshError::configuration(fmt::format("Failed to create storage directory: {}", ec.message())));
    }
  } else {
    auto file = make_temp_file(temp_root(options_), "kyr_coordinator_", ".db");
    if (!file) co_return std::unexpected(std::move(file.error()));
    storage_path_ = *file;
    // Set only for the generated file, so a persistent coordinator.db is never deleted by
    // remove_temporary_files.
    storage_is_temporary_ = true;
  }
  if (keep_database) {
    auto opened = co_await mesh::SqliteStorage::open_mesh_db(options_.runtime->blocking_pool(), storage_path_,
                                                             config_.master_key);
    if (!opened) co_return std::unexpected(MeshError::storage(opened.error().to_string()));
    storage_ = std::move(*opened);
    // Checked before anything reads or writes the database. The version below is only logged, yet
    // failing to read it also ends the creation.
    if (auto verified = co_await storage_->verify_schema(); !verified) {
      co_return std::unexpected(
          MeshError::configuration(fmt::format("Schema verification failed: {}", verified.error().to_string())));
    }
    auto version = co_await storage_->get_schema_version();
    if (!version) {
      co_return std::unexpected(
          MeshError::configuration(fmt::format("Failed to get schema version: {}", version.error().to_string())));
    }
    KYR_LOG_INFO(kTarget, fmt::format("Database schema version: {}", *version));
  }

  // The first node's database opens while the rest is built: on a small machine it is
  // what the start waits for longest, and nothing here needs it.
  if (auto begun = begin_first_node(); !begun) co_return std::unexpected(std::move(begun.error()));

  const auto ex = options_.runtime->executor();
  auto in_memory = registry::InMemoryRegistry::create();
  registry_ = in_memory;
  auto bus = co_await message_bus::AsyncMessageBus::with_config(registry_, message_bus::MessageBusConfig{});
  message_bus_ = message_bus::ResilientMessageBus::create(bus, message_bus::ResilientBusConfig::coordinator());
  kv_store_ = services::InMemoryKvStore::create();
  event_bus_impl_ = EventBus::make(message_bus_, kv_store_, EventBusOptions{.executor = ex});
  event_bus_ = event_bus_impl_;
  assets_ = std::make_shared<services::AssetService>(ModuleId{"mesh-coordinator", "0.1.0", "default"}, fs::path("."),
                                                          std::unordered_set<std::string>{},
                                                          &options_.runtime->blocking_pool());
  native_runtime_ = std::make_shared<runtime::native::NativeRuntime>(ex);
  // A host's cluster is its one node, whose modules run in the host's own engine: a second
  // engine here would cost start time and memory and never hold a module.
  if (n > 1) {
    auto wasm = co_await runtime::wasm::WasmRuntimeProvider::create(runtime::wasm::WasmSecurityConfig{});
    if (!wasm) {
      // From here on the first node's database is opening on the pool, so an error must wait for
      // it to end before the caller cleans up. The earlier returns had no opening to wait for.
      co_await drop_first_node();
      co_return std::unexpected(
          MeshError::configuration(fmt::format("Failed to create WASM runtime: {}", wasm.error().to_string())));
    }
    wasm_runtime_ = std::move(*wasm);
  }
  process_runtime_ = std::make_shared<process::ProcessRuntimeProvider>(message_bus_, kv_store_,
                                                                            registry_, event_bus_, ex);

  const std::uint64_t groups = node_group_count(config_);
  if (groups > 1) {
    KYR_LOG_INFO(kTarget, fmt::format("Node grouping enabled: {} groups for {} nodes", groups, n));
    auto router = NodeGroupRouter::create(
        NodeGroupConfig{.group_count = groups, .replication_factor = 3, .virtual_nodes = 0, .enabled = true}, "coordinator");
    if (!router) {
      co_await drop_first_node();
      co_return std::unexpected(MeshError::configuration(
          fmt::format("Failed to create node group router: {}", router.error().message())));
    }
    node_group_router_ = std::move(*router);
  } else {
    KYR_LOG_INFO(kTarget, fmt::format("Single-group mode: {} nodes (grouping threshold: {})", n, kGroupingThreshold));
  }

  // The monitor and the failover tasks take clock_ as it is when they are built, so this method
  // has to run before them.
  clock_ = options_.clock ? options_.clock : steady_clock();
  co_return MeshResult<void>{};
}

// Sized by member_total, which the subclass defines, not directly by the configured size. It uses
// weak_from_this, so the cluster must already be owned by a shared_ptr and this cannot run in a
// constructor.
void MeshClusterBase::build_health_monitor() {
  const std::uint32_t n = member_total();
  const std::size_t capacity = failure_channel_capacity(n);
  auto [failure_tx, failure_rx] = bounded_channel<std::string>(capacity);
  failure_tx_ = failure_tx;
  KYR_LOG_INFO(kTarget, fmt::format("Failure notification channel capacity: {} (cluster_size={}, capped at {})", capacity, n,
                                    kMaxFailureCapacity));
  const auto [check, failure] = health_timing(config_, n);
  KYR_LOG_INFO(kTarget, fmt::format("Health monitor: check={}ms, failure={}ms (cluster={}, adaptive={})", check.count(),
                                    failure.count(), n, config_.adaptive_timeouts));
  NodeHealthHooks hooks = health_hooks(failure);
  // Set after the subclass's hooks, so it replaces any recovered hook they bring.
  hooks.recovered = [weak = weak_from_this()](std::string node_id) -> boost::asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->report_recovery(std::move(node_id));
  };
  health_monitor_ = std::make_shared<NodeHealthMonitor>(
      HealthMonitorConfig{.check_interval = check, .failure_timeout = failure, .failure_threshold = 3}, cluster_manager_,
      failure_tx, ledger_, clock_, std::move(hooks));
  // Kept until start_failover_tasks hands it to the failover task. Failures reported before then
  // wait in the channel, up to its capacity.
  pending_failures_ = failure_rx;
}

boost::asio::awaitable<void> MeshClusterBase::undo_creation() {
  // The receiving end goes: the monitor's sends fail as on a closed channel and its
  // loop ends. Nodes already started are stopped before their directories go.
  if (pending_failures_) pending_failures_->close();
  pending_failures_.reset();
  (void)co_await cluster_manager_->shutdown();
}

// The cluster's metrics read this process's first node at each snapshot: its engine
// for the Raft group and the membership, its registry view for the nodes that run
// modules, so every host reports the replicated cluster, not its own table.
void MeshClusterBase::feed_metrics() {
  // The cluster holds the metrics and the metrics hold these sources, so a strong pointer would
  // keep both alive for good. Once the cluster is gone, the sources return default figures.
  std::weak_ptr<MeshClusterBase> weak = weak_from_this();
  auto node_of = [](const std::weak_ptr<MeshClusterBase>& w) -> std::shared_ptr<mesh::MeshNode> {
    auto cluster = w.lock();
    return cluster ? cluster->first_real_node() : nullptr;
  };
  metrics_->set_raft_source([weak, node_of] {
    RaftFigures f;
    auto node = node_of(weak);
    const auto m = node ? node->engine_metrics() : std::nullopt;
    if (!m) return f;
    f.current_term = m->term;
    f.is_leader = m->state == RAFT_LEADER;
    f.log_entries_committed = m->commit_index;
    // Guarded so the difference cannot go below zero: last index 120 with commit 117 gives 3,
    // while a commit ahead of the last index gives 0.
    f.log_entries_pending = m->last_index > m->commit_index ? m->last_index - m->commit_index : 0;
    return f;
  });
  metrics_->set_membership_source([weak, node_of] {
    MembershipFigures f;
    auto node = node_of(weak);
    if (!node) return f;
    if (const auto m = node->engine_metrics(); m && !m->configuration.empty()) f.members = m->configuration.size();
    if (auto distributed = std::dynamic_pointer_cast<registry::DistributedRegistry>(node->registry())) {
      // A set, so a node counts once however many modules it runs: one module on node-1 and node-2
      // and another on node-1 give 2.
      std::set<std::string> placed;
      distributed->state().placements.for_each([&](const ModuleId&, const std::vector<mesh::registry::ModulePlacement>& list) {
        for (const auto& p : list) placed.insert(p.node_id);
      });
      f.nodes_with_modules = placed.size();
    }
    return f;
  });
}

boost::asio::awaitable<void> MeshClusterBase::start_failover_tasks() {
  if (!health_monitor_) build_health_monitor();
  // The receiver is taken on the first call, so a second call returns here and starts nothing
  // twice.
  if (!pending_failures_) co_return;
  auto failures = std::move(*pending_failures_);
  pending_failures_.reset();
  // The receiving task is spawned before the two watchers that send to it.
  spawn_failover_task(std::move(failures));
  spawn_health_monitoring();
  // Any frame a node sends is a sign of life.
  auto seen = std::make_shared<const mesh::FrameObserver>(
      [monitor = std::weak_ptr<NodeHealthMonitor>(health_monitor_)](const std::string& node_id) {
        // The transports keep this observer, so it holds the monitor weakly and does not prolong
        // its life.
        if (auto m = monitor.lock()) m->note_seen(node_id);
      });
  // (Every transport answers `__ping` from its creation on.)
  for (const auto& node : real_nodes()) {
    if (auto transport = node->capnp_transport()) transport->set_frame_observer(seen);
  }
  // The members are registered before the monitor starts, so its first check already knows them.
  health_monitor_->track_cluster_nodes();
  health_monitor_->start(options_.runtime->executor(), shutdown_token_);
  begin_listing();
  co_return;
}

void MeshClusterBase::begin_listing() {
  // The listing is a replicated write: it goes on while the host starts, which awaits it
  // (nodes_listed) before it reports ready. Once per start.
  auto channel = oneshot_channel<bool>();
  {
    // The flag is tested and set under one lock, so of two concurrent callers only one starts the
    // listing; the other's channel is dropped unused.
    const std::lock_guard lock(listed_mutex_);
    if (listing_begun_) return;
    listing_begun_ = true;
    listed_ = std::move(channel.second);
  }
  // Not behind listing_active_: a sweep's pass under way must not make this one skip.
  spawn_listing([done = std::move(channel.first)]() mutable { (void)std::move(done).send(true); });
}

// Waits for the listing begun by begin_listing. The receiver is swapped out, so one caller waits
// and any later call returns at once, as does a call made before the listing began.
boost::asio::awaitable<void> MeshClusterBase::nodes_listed() {
  std::optional<OneshotReceiver<bool>> listed;
  {
    const std::lock_guard lock(listed_mutex_);
    listed.swap(listed_);
  }
  // Awaited outside the lock. The value is ignored: it says the pass has ended, not that each node
  // was listed, since it is also sent after an error.
  if (listed) (void)co_await listed->recv();
}

boost::asio::awaitable<void> MeshClusterBase::list_nodes_active() {
  // The replicated failover marks and re-places only among nodes the registry lists
  // active; the view learns them from MarkNodeHealthy, so the leader reports each node
  // of the table it does not list yet.
  if (!lists_members_here()) co_return;
  auto node = first_real_node();
  auto distributed = node ? std::dynamic_pointer_cast<registry::DistributedRegistry>(node->registry()) : nullptr;
  if (!distributed) co_return;
  for (const auto& [id, info] : cluster_manager_->nodes_snapshot()) {
    // Skipping nodes already listed avoids needless replicated writes. With node-1 listed, node-2
    // active but unlisted and node-3 not active, only node-2 is reported.
    if (info.state != mesh::kNodeActive || distributed->state().active_nodes.contains(id)) continue;
    co_await report_recovery(id);
  }
}

void MeshClusterBase::spawn_list_nodes_active() {
  // The exchange lets one such pass run at a time; a call made meanwhile returns without queueing
  // another.
  if (listing_active_.exchange(true)) return;
  spawn_listing([this] { listing_active_.store(false); });  // the task holds this cluster
}

void MeshClusterBase::spawn_listing(std::move_only_function<void()> then) {
  boost::asio::co_spawn(
      options_.runtime->executor(),
      [self = shared_from_this(), then = std::move(then)]() mutable -> boost::asio::awaitable<void> {
        // An exception must not skip the call to then() below: listing_active_ would stay set and
        // block later passes, and nodes_listed would miss its signal.
        try {
          co_await self->list_nodes_active();
        } catch (const std::exception& e) {
          KYR_LOG_ERROR(kTarget, fmt::format("Failed to list cluster members as active: {}", e.what()));
        }
        then();
      },
      boost::asio::detached);
}

InstanceDeployer MeshClusterBase::runtime_deployer() const {
  // The runtimes are copied into the closure, so the deployer does not need the cluster. The
  // coroutine reads them from the closure and takes its arguments by reference, so the function
  // object and the arguments must both live until it completes.
  DeployRuntimes runtimes{wasm_runtime_, process_runtime_};
  return [runtimes](const ModuleId& module_id, const std::string& node_id,
                    const ModuleMetadata& metadata) -> boost::asio::awaitable<ResultOf<void, std::string>> {
    co_return co_await deploy_module_on_node(runtimes, module_id, node_id, metadata);
  };
}

}  // namespace kyr::core::mesh_routing
