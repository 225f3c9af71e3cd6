#include "core/mesh_routing/local_mesh_cluster.hpp"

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
  std::vector<std::shared_ptr<const mesh::MeshTlsConfigs>> built;
};

MeshResult<NodeTls> make_node_tls(const mesh::MeshConfig& config) {
  auto material = mesh::derive_node_tls(config);
  if (!material) return std::unexpected(std::move(material.error()));
  NodeTls out;
  out.built.resize(material->size());
  if (config.tls_enabled) {
    for (std::size_t i = 0; i < material->size(); ++i) {
      const auto& m = (*material)[i];
      auto built = mesh::build_tls_configs(mesh::CertifiedKey{m.ca_cert_pem, {}, m.ca_objects},
                                           mesh::CertifiedKey{m.node_cert_pem, m.node_key_pem, m.node_objects}, m.node_id);
      if (built) out.built[i] = std::make_shared<const mesh::MeshTlsConfigs>(std::move(*built));
    }
  }
  out.material = std::move(*material);
  return out;
}

constexpr std::string_view kTarget = "kyr_core::mesh::runtime_mesh";
constexpr std::string_view kMeshTarget = "kyr_core::mesh";
constexpr std::size_t kMaxFailureCapacity = 1500;
constexpr std::uint32_t kGroupingThreshold = 250;

boost::asio::awaitable<void> pause(milliseconds duration) {
  if (duration.count() <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

fs::path temp_root(const MeshClusterOptions& options) {
  if (!options.temp_dir.empty()) return options.temp_dir;
  const char* dir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read at set-up
  return (dir != nullptr && *dir != '\0') ? fs::path(dir) : fs::path("/tmp");
}

// A new file only this process's user may read (0600), never an existing one.
MeshResult<fs::path> make_temp_file(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::string pattern = (dir / fmt::format("{}XXXXXX{}", prefix, suffix)).string();
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) {
    return std::unexpected(MeshError::configuration(
        fmt::format("Failed to create storage directory: {}", std::error_code(errno, std::generic_category()).message())));
  }
  ::close(fd);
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

nlohmann::ordered_json settings_json(const ModuleConfig& config) {
  // The settings map has no order of its own: sorted keys keep the object stable.
  std::map<std::string, std::string> sorted(config.settings.begin(), config.settings.end());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : sorted) out[key] = value;
  return out;
}

// A node start run as a task of its own, its result kept for whoever waits on it.
struct StartTask {
  std::shared_ptr<mesh::MeshNode> node;
  TaskHandle task;
  std::shared_ptr<std::optional<MeshResult<void>>> result = std::make_shared<std::optional<MeshResult<void>>>();
};

StartTask launch_start(const boost::asio::any_io_executor& ex, std::shared_ptr<mesh::MeshNode> node,
                       std::vector<std::string> peers, std::map<std::string, boost::asio::ip::tcp::endpoint> addresses,
                       bool bootstrap) {
  StartTask out;
  out.node = node;
  out.task = spawn_task(ex, fmt::format("mesh-start-{}", node->id()),
                        [node, peers = std::move(peers), addresses = std::move(addresses), bootstrap,
                         result = out.result](CancellationToken) mutable -> boost::asio::awaitable<void> {
                          *result = co_await mesh::start_mesh_node(node, std::move(peers), std::move(addresses), bootstrap);
                        });
  return out;
}

// The start's result within `limit`: none when the limit passed (the start goes on), the
// join failure's text when the task ended without a result.
struct Awaited {
  bool timed_out = false;
  std::optional<std::string> task_failure;
  MeshResult<void> result{};
};

boost::asio::awaitable<Awaited> await_start(StartTask& start, milliseconds limit) {
  Awaited out;
  auto waited = co_await start.task.wait_for(limit);
  if (!waited) {
    if (waited.error().kind == JoinError::Kind::TimedOut) {
      out.timed_out = true;
    } else {
      out.task_failure = waited.error().to_string();
    }
    co_return out;
  }
  if (!start.result->has_value()) {
    out.task_failure = "start ended without a result";
    co_return out;
  }
  out.result = std::move(**start.result);
  co_return out;
}

// After a failed set-up: every start it began is ended (aborted at its next wait) and its
// node shut down, so no half-started node keeps its port and database.
boost::asio::awaitable<void> stop_started_followers(std::vector<StartTask>& followers) {
  for (auto& f : followers) {
    if (f.task.valid()) {
      f.task.abort();
      (void)co_await f.task.join();
    }
    if (f.node->state() == mesh::MeshNodeState::Started || f.node->state() == mesh::MeshNodeState::Created) {
      (void)co_await mesh::shutdown_mesh_node(f.node);
    }
  }
}


// The node routers `factory` makes count their requests in the cluster's metrics.
boost::asio::awaitable<ResultOf<std::shared_ptr<mesh::NodeRouter>, std::string>> make_reporting_router(
    std::shared_ptr<MeshMetrics> metrics, mesh::MeshRouterFactory factory, std::shared_ptr<mesh::MeshNode> node) {
  auto made = co_await factory(std::move(node));
  if (made) {
    if (auto router = std::dynamic_pointer_cast<MeshRouter>(*made)) router->report_to(metrics);
  }
  co_return made;
}

mesh::MeshRouterFactory reporting_to(std::shared_ptr<MeshMetrics> metrics, mesh::MeshRouterFactory factory) {
  if (!factory) return factory;
  return [metrics = std::move(metrics), factory = std::move(factory)](std::shared_ptr<mesh::MeshNode> node) {
    return make_reporting_router(metrics, factory, std::move(node));
  };
}

// A node of this process answers for itself: it is alive while it runs.
boost::asio::awaitable<bool> ping_local_node(std::shared_ptr<mesh::ClusterManager> manager, std::string node_id) {
  for (const auto& node : manager->all_nodes()) {
    if (node->id() == node_id) co_return node->state() == mesh::MeshNodeState::Started;
  }
  co_return false;
}

// With seeds the table's leader is whoever led when this host joined; the Raft engine
// of this process's node knows who leads now.
bool raft_leads_here(const mesh::ClusterManager& manager) {
  for (const auto& node : manager.all_nodes()) {
    auto engine = node->raft();
    if (engine && engine->metrics().leader_id == mesh::raft_node_id_of(node->id())) return true;
  }
  return false;
}

// A node of another process is asked through this process's node: a `__ping` service
// request, which any reply answers (an error reply too: the node is alive). No reply
// within `limit`: not seen.
boost::asio::awaitable<bool> ping_node(std::shared_ptr<mesh::ClusterManager> manager, std::shared_ptr<Clock> clock,
                                       std::string node_id, std::chrono::milliseconds limit) {
  std::shared_ptr<mesh::MeshTransport> transport;
  for (const auto& node : manager->all_nodes()) {
    if (node->id() == node_id) co_return node->state() == mesh::MeshNodeState::Started;
    if (!transport) transport = node->capnp_transport();
  }
  if (!transport) co_return false;
  // A probe: the transport's breaker may still hold the node down from before a restart.
  mesh::ServiceRequest request{std::string(mesh::kPingService), Uuid::new_v4().to_string(), {}};
  auto sent = co_await race(transport->probe_mesh_message(node_id, mesh::MeshMessage{std::move(request)}, limit),
                            clock->sleep_until(clock->now() + limit));
  co_return sent.index() == 0 && std::get<0>(sent).has_value();
}

// The members this process's nodes know of that run elsewhere go into the table.
void track_peers(mesh::ClusterManager& manager) {
  for (const auto& node : manager.all_nodes()) {
    for (const auto& peer : node->peer_list()) manager.track_peer(peer);
  }
}
// The echo the cluster's test handlers answer with: "reply:{topic}", "Echo from {id}: {payload}".
LocalHandler echo_test_handler(ModuleId id, std::string_view kind) {
  return [id = std::move(id), kind = std::string(kind)](message_bus::BusMessage request)
             -> boost::asio::awaitable<Result<message_bus::BusMessage>> {
    const std::string text = id.to_string();
    KYR_LOG_DEBUG(kTarget, fmt::format("Test handler ({}) for {} handling message: topic={}", kind, text, request.topic));
    std::string_view payload;
    if (request.payload) {
      payload = std::string_view(reinterpret_cast<const char*>(request.payload->data()), request.payload->size());
    }
    // A payload that is no UTF-8 is echoed with replacement characters.
    const std::string echoed = fmt::format("Echo from {}: {}", text, lossy_utf8(payload));
    message_bus::BusMessage reply = std::move(request);
    reply.topic = "reply:" + reply.topic;
    reply.payload = std::make_shared<const std::vector<std::uint8_t>>(echoed.begin(), echoed.end());
    reply.headers.reset();
    co_return reply;
  };
}

// Every instance of a re-placed module: "module:{id}" answers on the coordinator router
// and on the router of the instance's node, registered locally without Raft.
boost::asio::awaitable<void> register_test_handlers_on_new_nodes(LocalMeshCluster& cluster, ModuleId module_id,
                                                                 std::string node_id) {
  const std::string service = fmt::format("module:{}", module_id.to_string());
  if (auto coordinator = std::dynamic_pointer_cast<MeshRouter>(cluster.coordinator_router())) {
    co_await coordinator->register_local_service(service, echo_test_handler(module_id, "cluster"));
    KYR_LOG_INFO(kTarget, fmt::format("Registered test handler for service {} on cluster router during failover", service));
  }
  const auto nodes = cluster.real_nodes();
  const auto found = std::ranges::find_if(nodes, [&](const auto& node) { return node->id() == node_id; });
  if (found == nodes.end()) co_return;
  auto router = std::dynamic_pointer_cast<MeshRouter>((*found)->router());
  if (!router) co_return;
  co_await router->register_local_service(service, echo_test_handler(module_id, "node"));
  KYR_LOG_INFO(kTarget, fmt::format("Registered test handler for service {} on node {} during failover", service, node_id));
}

}  // namespace

std::uint64_t node_number(const std::string& node_id) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  constexpr std::string_view kPrefix = "node-";
  if (node_id.size() <= kPrefix.size() || !node_id.starts_with(kPrefix)) return kLast;
  std::string_view rest = std::string_view(node_id).substr(kPrefix.size());
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty() || !std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) return kLast;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size()) return kLast;
  return value;
}

std::size_t failure_channel_capacity(std::uint32_t cluster_size) {
  return std::min<std::size_t>(std::size_t{3} * cluster_size, kMaxFailureCapacity);
}

std::uint64_t node_group_count(const mesh::MeshConfig& config) {
  if (config.node_group_count) return *config.node_group_count > 1 ? *config.node_group_count : 1;
  if (config.cluster_size <= kGroupingThreshold) return 1;
  return (config.cluster_size + kGroupingThreshold - 1) / kGroupingThreshold;
}

std::pair<milliseconds, milliseconds> health_timing(const mesh::MeshConfig& config) {
  if (!config.adaptive_timeouts) return {milliseconds(2000), milliseconds(5000)};
  const std::uint32_t n = config.cluster_size;
  double factor = 1.0;
  if (n >= 2) {
    factor = 1.0 + config.timeout_scale * std::log2(static_cast<double>(n));
    factor = std::isnan(factor) ? config.max_timeout_factor : std::min(factor, config.max_timeout_factor);
  }
  auto to_ms = [](double value) -> std::uint64_t {
    if (!(value > 0.0)) return 0;  // negative and NaN
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
  };
  const std::uint64_t check = to_ms(static_cast<double>(config.base_heartbeat_ms) * factor);
  const std::uint64_t election = to_ms(static_cast<double>(config.base_election_timeout_ms) * factor);
  const std::uint64_t failure = election > std::numeric_limits<std::uint64_t>::max() / 2
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : 2 * election;
  // Durations are signed: clamp to what milliseconds can hold.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
  return {milliseconds(static_cast<milliseconds::rep>(std::min(check, kMax))),
          milliseconds(static_cast<milliseconds::rep>(std::min(failure, kMax)))};
}

struct LocalMeshCluster::Private {};

LocalMeshCluster::LocalMeshCluster(mesh::MeshConfig config, MeshClusterOptions options, Private)
    : config_(std::move(config)), options_(std::move(options)) {}

LocalMeshCluster::~LocalMeshCluster() {
  force_shutdown();
  // Tasks left unlisted or never stopped end with the token; their handles are let go.
  const std::lock_guard lock(tasks_mutex_);
  for (auto& task : background_tasks_) task.detach();
  background_tasks_.clear();
}

// ---- accessors ----

std::vector<std::shared_ptr<mesh::MeshNode>> LocalMeshCluster::real_nodes() const {
  auto nodes = cluster_manager_->all_nodes();
  if (nodes.empty()) {
    KYR_LOG_ERROR(kTarget, "No nodes found in cluster manager! This indicates a bug in cluster initialization.");
    return nodes;
  }
  std::ranges::stable_sort(nodes, {}, [](const auto& node) { return node_number(node->id()); });
  KYR_LOG_DEBUG(kTarget,
                fmt::format("Returning {} REAL distributed nodes from cluster manager (sorted numerically)", nodes.size()));
  return nodes;
}

std::shared_ptr<mesh::MeshNode> LocalMeshCluster::first_real_node() const {
  auto nodes = real_nodes();
  return nodes.empty() ? nullptr : nodes.front();
}

boost::asio::awaitable<std::shared_ptr<mesh::RuntimeMesh>> LocalMeshCluster::first_node() {
  co_return first_real_node();
}

boost::asio::awaitable<MeshResult<std::shared_ptr<mesh::RuntimeMesh>>> LocalMeshCluster::any_node() {
  auto nodes = cluster_manager_->all_nodes();
  if (nodes.empty()) co_return std::unexpected(MeshError::configuration("No nodes available in cluster"));
  co_return std::shared_ptr<mesh::RuntimeMesh>(nodes.front());
}

boost::asio::awaitable<std::vector<mesh::ClusterNodeRecord>> LocalMeshCluster::node_records() {
  std::vector<mesh::ClusterNodeRecord> out;
  for (const auto& node : cluster_manager_->all_nodes()) out.push_back(node->record());
  co_return out;
}

boost::asio::awaitable<std::uint64_t> LocalMeshCluster::active_node_count() {
  std::uint64_t active = 0;
  for (const auto& [id, info] : cluster_manager_->nodes_snapshot()) active += info.state == mesh::kNodeActive ? 1 : 0;
  co_return active;
}

std::shared_ptr<message_bus::MeshRouter> LocalMeshCluster::coordinator_router() const {
  const std::lock_guard lock(router_mutex_);
  return coordinator_router_;
}

ModuleInstanceTable LocalMeshCluster::module_instances() const {
  const std::lock_guard lock(module_table_->mutex);
  return module_table_->modules;
}

std::size_t LocalMeshCluster::background_task_count() const {
  const std::lock_guard lock(tasks_mutex_);
  return background_tasks_.size();
}

// ---- background tasks ----

void LocalMeshCluster::add_background_task(TaskHandle task) {
  std::unique_lock lock(tasks_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Never wait here: the task runs on unlisted and ends with the token.
    task.detach();
    return;
  }
  background_tasks_.push_back(std::move(task));
}

void LocalMeshCluster::spawn_failover_task(FailureReceiver failures) {
  FailoverContext context;
  // The replicated path when this process's first node holds the distributed registry.
  if (auto node = first_real_node()) {
    if (auto distributed = std::dynamic_pointer_cast<registry::DistributedRegistry>(node->registry())) {
      context.registry = failover_registry(std::move(distributed));
    }
  }
  std::weak_ptr<LocalMeshCluster> weak = weak_from_this();
  context.reschedule = [weak](std::string node_id) -> boost::asio::awaitable<MeshResult<void>> {
    auto self = weak.lock();
    if (!self) co_return std::unexpected(MeshError::configuration("No healthy nodes available for rescheduling"));
    co_return co_await self->reschedule_modules_from_dead_node(std::move(node_id));
  };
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

void LocalMeshCluster::spawn_health_monitoring() {
  if (!failure_tx_) return;
  auto task = spawn_task(options_.runtime->executor(), "mesh-node-health", shutdown_token_,
                         [manager = cluster_manager_, failures = *failure_tx_, ledger = ledger_, clock = clock_,
                          period = options_.timings.node_health_period](CancellationToken token) {
                           return run_node_health_monitoring(std::move(token), manager, failures, ledger, clock, period);
                         });
  add_background_task(std::move(task));
}

boost::asio::awaitable<void> LocalMeshCluster::report_recovery(std::string node_id) {
  auto node = first_real_node();
  auto distributed = node ? std::dynamic_pointer_cast<registry::DistributedRegistry>(node->registry()) : nullptr;
  if (!distributed) co_return;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  KyrCommand healthy{commands::MarkNodeHealthy{node_id, now}};
  auto submitted = co_await distributed->submit_command(std::move(healthy));
  if (!submitted) {
    KYR_LOG_ERROR(kTarget, fmt::format("Failed to submit MarkNodeHealthy for node {}: {}", node_id,
                                       submitted.error().to_string()));
  }
}

void LocalMeshCluster::note_seen(const std::string& node_id) {
  if (health_monitor_) health_monitor_->note_seen(node_id);
}

boost::asio::awaitable<MeshResult<void>> LocalMeshCluster::reschedule_modules_from_dead_node(std::string dead_node) {
  ReplacementParts parts;
  parts.cluster_manager = cluster_manager_;
  parts.table = module_table_;
  parts.storage = storage_;
  parts.deploy = options_.deployer ? options_.deployer : runtime_deployer();
  parts.groups = node_group_router_;
  parts.monitor = health_monitor_;
  parts.after_placement = options_.after_placement;
  // In one process the moved module answers at once on its new node's router, before
  // any replicated write: the cluster's own test handlers.
  if (!config_.seed_peers || config_.seed_peers->empty()) {
    parts.register_placed = [weak = weak_from_this()](ModuleId id, std::string node) -> boost::asio::awaitable<void> {
      if (auto self = weak.lock()) co_await register_test_handlers_on_new_nodes(*self, std::move(id), std::move(node));
    };
  }
  parts.clock = clock_;
  co_return co_await mesh_routing::reschedule_modules_from_dead_node(parts, std::move(dead_node));
}

void LocalMeshCluster::force_shutdown() {
  KYR_LOG_WARN(kTarget, "MeshCluster force_shutdown: cancelling all background tasks");
  shutdown_token_.cancel();
  std::unique_lock lock(tasks_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    KYR_LOG_WARN(kTarget, "MeshCluster force_shutdown: could not acquire task lock, tasks may still be running");
    return;
  }
  auto tasks = std::exchange(background_tasks_, {});
  for (auto& task : tasks) task.abort();
  if (!tasks.empty()) {
    KYR_LOG_WARN(kTarget, fmt::format("MeshCluster force_shutdown: aborted {} background tasks", tasks.size()));
  }
}

boost::asio::awaitable<void> LocalMeshCluster::shutdown() {
  shutdown_token_.cancel();
  std::vector<TaskHandle> tasks;
  {
    const std::lock_guard lock(tasks_mutex_);
    tasks = std::exchange(background_tasks_, {});
  }
  for (auto& task : tasks) (void)co_await task.stop(options_.timings.task_stop_wait);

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
    if (!provider) continue;
    if (auto stopped = co_await provider->shutdown(); !stopped) {
      KYR_LOG_WARN(kTarget, fmt::format("Cluster runtime shutdown failed: {}", stopped.error().to_string()));
    }
  }
  if (storage_) (void)co_await storage_->close_mesh_db();
  remove_temporary_files();
}

void LocalMeshCluster::remove_temporary_files() {
  const std::lock_guard lock(temporary_mutex_);
  std::error_code ec;
  if (storage_is_temporary_) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(storage_path_.string() + suffix), ec);
    storage_is_temporary_ = false;
  }
  for (const auto& dir : temporary_dirs_) fs::remove_all(dir, ec);
  temporary_dirs_.clear();
}

// ---- restore and on-ready ----

boost::asio::awaitable<MeshResult<void>> LocalMeshCluster::load_persisted_modules() {
  if (!storage_) co_return MeshResult<void>{};  // a lone node keeps no coordinator database
  auto listed = co_await storage_->list_all_modules();
  if (!listed) co_return std::unexpected(MeshError::storage(listed.error().to_string()));
  KYR_LOG_DEBUG(kTarget, fmt::format("load_persisted_modules found {} modules in storage", listed->size()));
  KYR_LOG_INFO(kTarget, fmt::format("Loading {} persisted modules from storage", listed->size()));
  std::size_t distinct = 0;
  {
    const std::lock_guard lock(module_table_->mutex);
    for (auto& entry : *listed) {
      KYR_LOG_DEBUG(kTarget,
                    fmt::format("Restoring module {} on node {}", entry.module_id.to_string(), entry.node_id));
      // The state as stored: a quarantined or stopped module is not brought back as running.
      ModuleInstance instance{entry.module_id, entry.node_id, entry.metadata.version,
                              settings_json(entry.metadata.config), static_cast<InstanceState>(entry.state)};
      module_table_->modules[entry.module_id].push_back(std::move(instance));
    }
    distinct = module_table_->modules.size();
  }
  KYR_LOG_DEBUG(kTarget, fmt::format("Loaded {} module instances from storage", distinct));
  KYR_LOG_INFO(kTarget, fmt::format("Successfully loaded {} module instances from storage", distinct));
  co_return MeshResult<void>{};
}

boost::asio::awaitable<MeshResult<void>> LocalMeshCluster::invoke_on_ready_all() {
  KYR_LOG_INFO(kTarget, "RuntimeMesh: Invoking on_ready() on all loaded modules");
  std::vector<std::string> failures;
  if (native_runtime_) co_await native_runtime_->native_on_ready_all();
  KYR_LOG_DEBUG(kTarget, "Native runtime on_ready completed");
  if (wasm_runtime_) {
    auto ready = co_await wasm_runtime_->on_ready_all({});
    if (ready) {
      KYR_LOG_DEBUG(kTarget, "WASM runtime on_ready completed");
    } else {
      KYR_LOG_ERROR(kTarget, fmt::format("WASM runtime on_ready failed: {}", ready.error().to_string()));
      failures.push_back(fmt::format("WASM: {}", ready.error().to_string()));
    }
  }
  if (process_runtime_) {
    auto ready = co_await process_runtime_->on_ready_all({});
    if (ready) {
      KYR_LOG_DEBUG(kTarget, "Process runtime on_ready completed");
    } else {
      KYR_LOG_ERROR(kTarget, fmt::format("Process runtime on_ready failed: {}", ready.error().to_string()));
      failures.push_back(fmt::format("Process: {}", ready.error().to_string()));
    }
  }
  if (!failures.empty()) {
    co_return std::unexpected(MeshError::configuration(
        fmt::format("on_ready() failed for some modules: {}", fmt::join(failures, ", "))));
  }
  KYR_LOG_INFO(kTarget, "RuntimeMesh: All modules completed on_ready() successfully");
  co_return MeshResult<void>{};
}

// ---- coordinator router ----

boost::asio::awaitable<MeshResult<void>> LocalMeshCluster::init_coordinator_router() {
  const auto nodes = cluster_manager_->all_nodes();
  if (nodes.empty()) {
    co_return std::unexpected(MeshError::configuration("Cannot initialize coordinator router - no nodes in cluster"));
  }
  const auto found = std::ranges::find_if(nodes, [](const auto& node) { return !node->is_worker(); });
  if (found == nodes.end()) {
    co_return std::unexpected(
        MeshError::configuration("Cannot initialize coordinator router - no control plane nodes found"));
  }
  KYR_LOG_INFO(kTarget, fmt::format("Initializing coordinator router using backing mesh from node {}", (*found)->id()));
  if (!options_.coordinator_router_factory) co_return MeshResult<void>{};
  auto router = co_await options_.coordinator_router_factory(*found);
  if (!router) {
    co_return std::unexpected(MeshError::configuration(fmt::format("Failed to create coordinator router: {}", router.error())));
  }
  if (auto reporting = std::dynamic_pointer_cast<MeshRouter>(*router)) reporting->report_to(metrics_);
  {
    const std::lock_guard lock(router_mutex_);
    coordinator_router_ = std::move(*router);
  }
  KYR_LOG_INFO(kTarget, "Coordinator router initialized successfully");
  co_return MeshResult<void>{};
}

// ---- node set-up ----

using OpenJob = BlockingFuture<StorageResult<std::shared_ptr<mesh::SqliteStorage>>>;

struct LocalMeshCluster::FirstNode {
  std::vector<mesh::MeshNodeConfig> configs;
  fs::path path;
  std::optional<OpenJob> open;
  // Filled on the pool once a database that did not exist is made: the engine's
  // connections then open beside the storage's own. Read only after `open` has ended.
  std::shared_ptr<std::shared_ptr<mesh::EngineStorageOpening>> engine =
      std::make_shared<std::shared_ptr<mesh::EngineStorageOpening>>();
};

MeshResult<fs::path> LocalMeshCluster::node_database(mesh::MeshNodeConfig& node_config) {
  if (options_.node_timings) node_config.timings = *options_.node_timings;
  if (!config_.persistent_node_dirs) {
    // Never a predictable name in a shared directory: a fresh private one.
    auto dir = make_temp_dir(temp_root(options_), "kyr-mesh-");
    if (!dir) return std::unexpected(std::move(dir.error()));
    {
      const std::lock_guard lock(temporary_mutex_);
      temporary_dirs_.push_back(*dir);
    }
    node_config.data_dir = *dir;
  } else {
    std::error_code ec;
    fs::create_directories(node_config.data_dir, ec);
    if (ec) return std::unexpected(MeshError::configuration(fmt::format("Failed to create data directory: {}", ec.message())));
  }
  std::string file_id = node_config.node_id;
  std::ranges::replace(file_id, '/', '_');
  fs::path db_path = node_config.data_dir / fmt::format("mesh_{}.db", file_id);
  KYR_LOG_INFO(kMeshTarget,
               fmt::format("🗄️  Creating SqliteStorage for node {} at path: {}", node_config.node_id, db_path.string()));
  return db_path;
}

MeshResult<void> LocalMeshCluster::begin_first_node() {
  auto derived = mesh::derive_node_layout(config_);
  if (!derived) return std::unexpected(std::move(derived.error()));
  auto first = std::make_shared<FirstNode>();
  first->configs = std::move(*derived);
  if (!first->configs.empty()) {
    auto path = node_database(first->configs[0]);
    if (!path) return std::unexpected(std::move(path.error()));
    first->path = std::move(*path);
    auto& pool = options_.runtime->blocking_pool();
    auto made = [&pool, slot = first->engine, path = first->path, key = first->configs[0].master_key] {
      *slot = std::make_shared<mesh::EngineStorageOpening>(pool, path, key);
    };
    first->open.emplace(mesh::SqliteStorage::begin_open_mesh_db_wal(pool, first->path, first->configs[0].master_key, {},
                                                                   std::move(made)));
  }
  first_node_ = std::move(first);
  return {};
}

boost::asio::awaitable<void> LocalMeshCluster::drop_first_node() {
  auto first = std::move(first_node_);
  // Its directory may go with the failed creation: the opening ends first.
  if (first && first->open) (void)co_await mesh::SqliteStorage::opened(std::move(*first->open));
}

boost::asio::awaitable<MeshResult<void>> LocalMeshCluster::initialize_real_nodes() {
  const auto& t = options_.timings;
  const std::uint32_t n = config_.cluster_size;
  KYR_LOG_DEBUG(kTarget, ">>> initialize_real_nodes() ENTERED");
  KYR_LOG_DEBUG(kTarget, fmt::format(">>> Initializing {} REAL distributed nodes with Raft and Cap'n Proto transport...", n));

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
    if (i == 0) engine_storage = std::move(*first->engine);
    if (!engine_storage) engine_storage = std::make_shared<mesh::EngineStorageOpening>(pool, db_path, node_config.master_key);
    if (!tls) {
      auto made = co_await tls_job.get();
      if (!made) {
        co_return std::unexpected(MeshError::configuration(fmt::format("TLS set-up failed: {}", made.error().to_string())));
      }
      if (!*made) co_return std::unexpected(std::move(made->error()));
      tls.emplace(std::move(**made));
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
    const std::string id = node_config.node_id;
    const std::string listen = mesh::endpoint_text(node_config.listen_addr);
    nodes.push_back(mesh::MeshNode::create(std::move(node_config), std::move(parts)));
    KYR_LOG_INFO(kTarget, fmt::format("Created REAL node {}: {} at {}", i, id, listen));
    if (i + 1 < configs.size()) co_await pause(t.node_creation_pause);
  }

  KYR_LOG_INFO(kTarget, "Initializing cluster with Fresh Start for All approach...");
  const std::uint32_t c = n == 1 ? 1 : config_.control_plane_count.value_or(n);
  std::vector<std::string> cp_ids;
  std::map<std::string, boost::asio::ip::tcp::endpoint> cp_addresses;
  for (std::uint32_t k = 0; k < c && k < nodes.size(); ++k) {
    cp_ids.push_back(nodes[k]->id());
    cp_addresses[nodes[k]->id()] = nodes[k]->config().listen_addr;
  }
  KYR_LOG_INFO(kTarget, fmt::format("Mission I131: Cluster has {} control plane nodes, {} worker nodes", c,
                                    c > n ? 0 : n - c));
  std::optional<std::map<std::string, boost::asio::ip::tcp::endpoint>> seed_map;
  if (n == 1 && config_.seed_peers) {
    KYR_LOG_INFO(kTarget, fmt::format("Multi-process deployment detected: {} external seed peers configured",
                                      config_.seed_peers->size()));
    seed_map = config_.seed_peers;
  }
  const bool multi_process = seed_map && !seed_map->empty();

  auto without = [&](const std::string& id) {
    std::vector<std::string> ids;
    std::map<std::string, boost::asio::ip::tcp::endpoint> at;
    for (const auto& other : cp_ids) {
      if (other == id) continue;
      ids.push_back(other);
      at[other] = cp_addresses[other];
    }
    return std::pair{ids, at};
  };

  if (multi_process) {
    KYR_LOG_INFO(kTarget, "Phase 1: Deferring Raft initialization for multi-process deployment (seed_peers configured)");
    KYR_LOG_INFO(kTarget, fmt::format("Node {} will be initialized by kyr-host with peer list from --seeds and --bootstrap flag",
                                      nodes[0]->id()));
    cluster_manager_->store_node(nodes[0]);
  } else {
    const auto ex = options_.runtime->executor();
    std::vector<StartTask> followers;
    for (std::uint32_t k = 1; k < c; ++k) {
      KYR_LOG_INFO(kTarget, fmt::format("Phase 1: Spawning control plane follower {} ({}) - Raft participant", k, nodes[k]->id()));
      auto [ids, at] = without(nodes[k]->id());
      followers.push_back(launch_start(ex, nodes[k], std::move(ids), std::move(at), false));
    }
    // The followers' head start; a lone node has nobody to wait for.
    if (!followers.empty()) co_await pause(t.before_bootstrap_start);
    KYR_LOG_INFO(kTarget, fmt::format("Phase 1: Initializing control plane bootstrap ({}) - {} Raft voters", nodes[0]->id(), c));
    {
      auto [ids, at] = without(nodes[0]->id());
      auto boot = launch_start(ex, nodes[0], std::move(ids), std::move(at), true);
      auto waited = co_await await_start(boot, t.control_plane_start_limit);
      std::optional<MeshError> error;
      if (waited.timed_out) {
        error = MeshError::configuration(fmt::format("Timeout initializing control plane bootstrap after {} seconds",
                                                     t.control_plane_start_limit.count() / 1000));
        followers.push_back(std::move(boot));  // stopped with the followers below
      } else if (waited.task_failure) {
        error = MeshError::configuration(fmt::format("Failed to initialize control plane bootstrap: {}", *waited.task_failure));
      } else if (!waited.result) {
        error = MeshError::configuration(
            fmt::format("Failed to initialize control plane bootstrap: {}", waited.result.error().to_string()));
      }
      if (error) {
        co_await stop_started_followers(followers);
        co_return std::unexpected(std::move(*error));
      }
    }
    cluster_manager_->store_node(nodes[0]);
    for (std::size_t k = 0; k < followers.size(); ++k) {
      const std::size_t index = k + 1;
      auto waited = co_await await_start(followers[k], t.control_plane_start_limit);
      std::optional<MeshError> error;
      if (waited.timed_out) {
        error = MeshError::configuration(fmt::format("Timeout initializing control plane node {} after {} seconds", index,
                                                     t.control_plane_start_limit.count() / 1000));
      } else if (waited.task_failure) {
        error = MeshError::configuration(fmt::format("Follower {} task panicked: {}", index, *waited.task_failure));
      } else if (!waited.result) {
        error = MeshError::configuration(
            fmt::format("Failed to initialize control plane node {}: {}", index, waited.result.error().to_string()));
      }
      if (error) {
        co_await stop_started_followers(followers);
        co_return std::unexpected(std::move(*error));
      }
      cluster_manager_->store_node(followers[k].node);
    }
    if (c >= 2) co_await pause(t.after_followers);

    for (std::uint32_t i = c; i < n; ++i) {
      KYR_LOG_INFO(kTarget, fmt::format("Phase 3: Initializing worker node {} ({}) - NO Raft, transport only", i, nodes[i]->id()));
      auto start = launch_start(ex, nodes[i], cp_ids, cp_addresses, false);
      auto waited = co_await await_start(start, t.worker_start_limit);
      std::optional<MeshError> error;
      if (waited.timed_out) {
        error = MeshError::configuration(
            fmt::format("Timeout initializing worker node {} after {} seconds", i, t.worker_start_limit.count() / 1000));
      } else if (waited.task_failure) {
        error = MeshError::configuration(fmt::format("Failed to initialize worker node {}: {}", i, *waited.task_failure));
      } else if (!waited.result) {
        error = MeshError::configuration(
            fmt::format("Failed to initialize worker node {}: {}", i, waited.result.error().to_string()));
      }
      if (error) {
        std::vector<StartTask> started;
        started.push_back(std::move(start));
        co_await stop_started_followers(started);
        co_return std::unexpected(std::move(*error));
      }
      cluster_manager_->store_node(nodes[i]);
      // The control plane takes registry writes only from nodes it knows.
      for (std::uint32_t k = 0; k < c; ++k) {
        if (auto transport = nodes[k]->capnp_transport()) {
          (void)co_await transport->connect_peer(nodes[i]->id(), nodes[i]->config().listen_addr);
        }
      }
    }
    if (c < n) co_await pause(t.after_workers);
  }

  if (n >= 2) {
    KYR_LOG_INFO(kTarget, "All nodes initialized - cluster formation complete (bootstrap used single-call initialization)");
    co_await pause(t.after_all_starts);
  }

  if (config_.transport_only || multi_process) {
    KYR_LOG_INFO(kTarget, "Single node joining existing cluster via seed peers, skipping formation wait");
    co_await pause(t.formation_skipped_pause);
  } else {
    KYR_LOG_INFO(kTarget, "Waiting for cluster formation with leader election...");
    std::map<std::string, std::shared_ptr<mesh::MeshNode>> by_id;
    for (const auto& node : nodes) by_id[node->id()] = node;
    auto formed = co_await cluster_manager_->wait_for_formation(std::move(by_id), t.formation_wait, t.formation_poll);
    if (!formed) co_return std::unexpected(std::move(formed.error()));
    // The nodes are in the table and Raft leads: their listing's write starts now, beside
    // the routers and the rest of the creation, instead of after them.
    begin_listing();
  }

  if (!config_.seed_peers || config_.seed_peers->empty()) {
    KYR_LOG_INFO(kTarget, fmt::format("Initializing routers on {} control plane nodes (skipping {} workers)...", c,
                                      c > n ? 0 : n - c));
    for (std::uint32_t k = 0; k < c && k < nodes.size(); ++k) {
      auto routed = co_await nodes[k]->init_router();
      if (!routed) co_return std::unexpected(std::move(routed.error()));
      KYR_LOG_INFO(kTarget, fmt::format("Router initialized on control plane node {} ({})", k, nodes[k]->id()));
    }
    KYR_LOG_INFO(kTarget, "Control plane routers initialized!");
  } else {
    KYR_LOG_INFO(kTarget, "Multi-process deployment: skipping router initialization (kyr-host will handle it after initialize_cluster)");
  }

  if (node_group_router_) {
    std::vector<std::string> ids;
    for (const auto& node : nodes) ids.push_back(node->id());
    auto grouped = node_group_router_->assign(ids);
    if (!grouped) {
      co_return std::unexpected(MeshError::configuration(
          fmt::format("Failed to initialize node group router: {}", grouped.error().to_string())));
    }
    KYR_LOG_INFO(kTarget, fmt::format("Node group router initialized: {} groups for {} nodes",
                                      node_group_router_->config().group_count, ids.size()));
  }

  KYR_LOG_INFO(kTarget, fmt::format("Successfully initialized {} REAL distributed nodes with quorum", n));
  co_return MeshResult<void>{};
}

// ---- creation ----

boost::asio::awaitable<MeshResult<void>> finish_creation(LocalMeshCluster& self);

boost::asio::awaitable<MeshResult<std::shared_ptr<LocalMeshCluster>>> create_cluster(mesh::MeshConfig config,
                                                                                    MeshClusterOptions options) {
  const std::uint32_t n = config.cluster_size;
  // The ">>>" traces of the creation's steps are debug: a healthy start warns of nothing.
  KYR_LOG_DEBUG(kTarget, fmt::format(">>> MeshCluster::create_cluster() ENTERED with cluster_size={}", n));
  if (options.runtime == nullptr) {
    co_return std::unexpected(MeshError::configuration("Mesh cluster needs a run time"));
  }
  if (n == 0) co_return std::unexpected(MeshError::configuration("Cluster size must be at least 1"));
  auto cluster = std::make_shared<LocalMeshCluster>(config, options, LocalMeshCluster::Private{});
  auto& self = *cluster;
  self.cluster_manager_ = std::make_shared<mesh::ClusterManager>(config);
  KYR_LOG_DEBUG(kTarget, ">>> ClusterManager created");

  // Whatever the creation leaves behind on failure is removed with it.
  struct Cleanup {
    LocalMeshCluster* cluster;
    bool armed = true;
    ~Cleanup() {
      if (armed) cluster->remove_temporary_files();
    }
  } cleanup{cluster.get()};

  // The coordinator database feeds the failover table, which moves a failed node's
  // modules to another node of this process: a lone node has none to move them to.
  const bool lone = n == 1 && !(config.seed_peers && !config.seed_peers->empty());
  if (lone) {
    KYR_LOG_INFO(kTarget, "Single node: no coordinator database");
  } else if (config.persistent_node_dirs) {
    self.storage_path_ = config.data_dir / "coordinator.db";
    std::error_code ec;
    if (self.storage_path_.has_parent_path()) fs::create_directories(self.storage_path_.parent_path(), ec);
    if (ec) {
      co_return std::unexpected(MeshError::configuration(fmt::format("Failed to create storage directory: {}", ec.message())));
    }
  } else {
    auto file = make_temp_file(temp_root(options), "kyr_coordinator_", ".db");
    if (!file) co_return std::unexpected(std::move(file.error()));
    self.storage_path_ = *file;
    self.storage_is_temporary_ = true;
  }
  if (!lone) {
    auto opened = co_await mesh::SqliteStorage::open_mesh_db(options.runtime->blocking_pool(), self.storage_path_,
                                                             config.master_key);
    if (!opened) co_return std::unexpected(MeshError::storage(opened.error().to_string()));
    self.storage_ = std::move(*opened);
    if (auto verified = co_await self.storage_->verify_schema(); !verified) {
      co_return std::unexpected(
          MeshError::configuration(fmt::format("Schema verification failed: {}", verified.error().to_string())));
    }
    auto version = co_await self.storage_->get_schema_version();
    if (!version) {
      co_return std::unexpected(
          MeshError::configuration(fmt::format("Failed to get schema version: {}", version.error().to_string())));
    }
    KYR_LOG_INFO(kTarget, fmt::format("Database schema version: {}", *version));
  }

  // The first node's database opens while the rest is built: on a small machine it is
  // what the start waits for longest, and nothing here needs it.
  if (auto begun = self.begin_first_node(); !begun) co_return std::unexpected(std::move(begun.error()));

  const auto ex = options.runtime->executor();
  auto in_memory = registry::InMemoryRegistry::create();
  self.registry_ = in_memory;
  auto bus = co_await message_bus::AsyncMessageBus::with_config(self.registry_, message_bus::MessageBusConfig{});
  self.message_bus_ = message_bus::ResilientMessageBus::create(bus, message_bus::ResilientBusConfig::coordinator());
  self.kv_store_ = services::InMemoryKvStore::create();
  self.event_bus_impl_ = EventBus::make(self.message_bus_, self.kv_store_, EventBusOptions{.executor = ex});
  self.event_bus_ = self.event_bus_impl_;
  self.assets_ = std::make_shared<services::AssetService>(ModuleId{"mesh-coordinator", "0.1.0", "default"}, fs::path("."),
                                                          std::unordered_set<std::string>{},
                                                          &options.runtime->blocking_pool());
  self.native_runtime_ = std::make_shared<runtime::native::NativeRuntime>(ex);
  // A host's cluster is its one node, whose modules run in the host's own engine: a second
  // engine here would cost start time and memory and never hold a module.
  if (n > 1) {
    auto wasm = co_await runtime::wasm::WasmRuntimeProvider::create(runtime::wasm::WasmSecurityConfig{});
    if (!wasm) {
      co_await self.drop_first_node();
      co_return std::unexpected(
          MeshError::configuration(fmt::format("Failed to create WASM runtime: {}", wasm.error().to_string())));
    }
    self.wasm_runtime_ = std::move(*wasm);
  }
  self.process_runtime_ = std::make_shared<process::ProcessRuntimeProvider>(self.message_bus_, self.kv_store_,
                                                                            self.registry_, self.event_bus_, ex);

  const std::size_t capacity = failure_channel_capacity(n);
  auto [failure_tx, failure_rx] = bounded_channel<std::string>(capacity);
  self.failure_tx_ = failure_tx;
  KYR_LOG_INFO(kTarget, fmt::format("Failure notification channel capacity: {} (cluster_size={}, capped at {})", capacity, n,
                                    kMaxFailureCapacity));

  const std::uint64_t groups = node_group_count(config);
  if (groups > 1) {
    KYR_LOG_INFO(kTarget, fmt::format("Node grouping enabled: {} groups for {} nodes", groups, n));
    auto router = NodeGroupRouter::create(
        NodeGroupConfig{.group_count = groups, .replication_factor = 3, .virtual_nodes = 0, .enabled = true}, "coordinator");
    if (!router) {
      co_await self.drop_first_node();
      co_return std::unexpected(MeshError::configuration(
          fmt::format("Failed to create node group router: {}", router.error().message())));
    }
    self.node_group_router_ = std::move(*router);
  } else {
    KYR_LOG_INFO(kTarget, fmt::format("Single-group mode: {} nodes (grouping threshold: {})", n, kGroupingThreshold));
  }

  const auto [check, failure] = health_timing(config);
  KYR_LOG_INFO(kTarget, fmt::format("Health monitor: check={}ms, failure={}ms (cluster={}, adaptive={})", check.count(),
                                    failure.count(), n, config.adaptive_timeouts));
  self.clock_ = options.clock ? options.clock : steady_clock();
  NodeHealthHooks hooks;
  // Every node of a single-process cluster runs here, so this process decides; with seeds
  // only the process whose node leads does.
  if (self.config_.seed_peers && !self.config_.seed_peers->empty()) {
    // The other members run in other processes: watched through the transport.
    hooks.is_leader = [manager = self.cluster_manager_] { return raft_leads_here(*manager); };
    // Members met after start-up are listed active in the registry too (by the leader):
    // a failover re-places only onto nodes the registry lists.
    hooks.refresh_members = [manager = self.cluster_manager_, weak = std::weak_ptr<LocalMeshCluster>(cluster)] {
      track_peers(*manager);
      if (auto cluster = weak.lock(); cluster && raft_leads_here(*manager)) cluster->spawn_list_nodes_active();
    };
    hooks.ping = [manager = self.cluster_manager_, clock = self.clock_, limit = failure](std::string node_id) {
      return ping_node(manager, clock, std::move(node_id), limit);
    };
  } else {
    hooks.ping = [manager = self.cluster_manager_](std::string node_id) { return ping_local_node(manager, std::move(node_id)); };
  }
  hooks.recovered = [weak = std::weak_ptr<LocalMeshCluster>(cluster)](std::string node_id) -> boost::asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->report_recovery(std::move(node_id));
  };
  self.health_monitor_ = std::make_shared<NodeHealthMonitor>(
      HealthMonitorConfig{.check_interval = check, .failure_timeout = failure, .failure_threshold = 3},
      self.cluster_manager_, failure_tx, self.ledger_, self.clock_, std::move(hooks));

  self.pending_failures_ = failure_rx;

  auto finished = co_await finish_creation(self);
  if (!finished) {
    // The receiving end goes: the monitor's sends fail as on a closed channel and its
    // loop ends. Nodes already started are stopped before their directories go.
    failure_rx.close();
    self.pending_failures_.reset();
    (void)co_await self.cluster_manager_->shutdown();
    co_return std::unexpected(std::move(finished.error()));
  }
  cleanup.armed = false;
  co_return cluster;
}

namespace {

// The cluster's metrics read this process's first node at each snapshot: its engine
// for the Raft group and the membership, its registry view for the nodes that run
// modules, so every host reports the replicated cluster, not its own table.
void feed_metrics(MeshMetrics& metrics, std::weak_ptr<LocalMeshCluster> weak) {
  auto node_of = [](const std::weak_ptr<LocalMeshCluster>& w) -> std::shared_ptr<mesh::MeshNode> {
    auto cluster = w.lock();
    return cluster ? cluster->first_real_node() : nullptr;
  };
  metrics.set_raft_source([weak, node_of] {
    RaftFigures f;
    auto node = node_of(weak);
    const auto m = node ? node->engine_metrics() : std::nullopt;
    if (!m) return f;
    f.current_term = m->term;
    f.is_leader = m->state == RAFT_LEADER;
    f.log_entries_committed = m->commit_index;
    f.log_entries_pending = m->last_index > m->commit_index ? m->last_index - m->commit_index : 0;
    return f;
  });
  metrics.set_membership_source([weak, node_of] {
    MembershipFigures f;
    auto node = node_of(weak);
    if (!node) return f;
    if (const auto m = node->engine_metrics(); m && !m->configuration.empty()) f.members = m->configuration.size();
    if (auto distributed = std::dynamic_pointer_cast<registry::DistributedRegistry>(node->registry())) {
      std::set<std::string> placed;
      distributed->state().placements.for_each([&](const ModuleId&, const std::vector<mesh::registry::ModulePlacement>& list) {
        for (const auto& p : list) placed.insert(p.node_id);
      });
      f.nodes_with_modules = placed.size();
    }
    return f;
  });
}

}  // namespace

boost::asio::awaitable<MeshResult<void>> finish_creation(LocalMeshCluster& self) {
  const std::uint32_t n = self.config_.cluster_size;
  KYR_LOG_DEBUG(kTarget, ">>> About to call initialize_real_nodes()");
  if (auto set_up = co_await self.initialize_real_nodes(); !set_up) co_return std::unexpected(std::move(set_up.error()));
  KYR_LOG_DEBUG(kTarget, ">>> initialize_real_nodes() completed");
  feed_metrics(*self.metrics_, self.weak_from_this());

  const bool multi_process = self.config_.seed_peers && !self.config_.seed_peers->empty();
  if (multi_process) {
    KYR_LOG_INFO(kTarget, "Multi-process deployment: deferring coordinator router init to kyr-host");
  } else {
    if (auto routed = co_await self.init_coordinator_router(); !routed) co_return std::unexpected(std::move(routed.error()));
    KYR_LOG_DEBUG(kTarget, ">>> Coordinator router initialized");
  }
  KYR_LOG_INFO(kTarget, fmt::format("MeshCluster created with {} REAL distributed node cluster", n));
  if (multi_process) {
    // The host starts the failover task and the node health loop once its node runs.
    KYR_LOG_INFO(kTarget, "Multi-process deployment: returning early - kyr-host will complete initialization");
    co_return MeshResult<void>{};
  }
  if (auto loaded = co_await self.load_persisted_modules(); !loaded) co_return std::unexpected(std::move(loaded.error()));
  KYR_LOG_INFO(kTarget, "Invoking on_ready() lifecycle callbacks on all loaded modules");
  if (auto ready = co_await self.invoke_on_ready_all(); !ready) co_return std::unexpected(std::move(ready.error()));

  co_await self.start_failover_tasks();
  auto retry = EventBus::start_retry_loop(self.options_.runtime->executor(), self.event_bus_impl_, self.shutdown_token_);
  {
    const std::lock_guard lock(self.tasks_mutex_);
    self.background_tasks_.push_back(std::move(retry));
  }
  KYR_LOG_INFO(kTarget, "EventBus at-least-once retry loop started");
  KYR_LOG_INFO(kTarget, "Automatic failover system initialized with enhanced health monitoring");
  co_return MeshResult<void>{};
}

boost::asio::awaitable<void> LocalMeshCluster::start_failover_tasks() {
  if (!pending_failures_) co_return;
  auto failures = std::move(*pending_failures_);
  pending_failures_.reset();
  spawn_failover_task(std::move(failures));
  spawn_health_monitoring();
  // Any frame a node sends is a sign of life.
  auto seen = std::make_shared<const mesh::FrameObserver>(
      [monitor = std::weak_ptr<NodeHealthMonitor>(health_monitor_)](const std::string& node_id) {
        if (auto m = monitor.lock()) m->note_seen(node_id);
      });
  // (Every transport answers `__ping` from its creation on.)
  for (const auto& node : real_nodes()) {
    if (auto transport = node->capnp_transport()) transport->set_frame_observer(seen);
  }
  health_monitor_->track_cluster_nodes();
  health_monitor_->start(options_.runtime->executor(), shutdown_token_);
  begin_listing();
  co_return;
}

void LocalMeshCluster::begin_listing() {
  // The listing is a replicated write: it goes on while the host starts, which awaits it
  // (nodes_listed) before it reports ready. Once per start.
  auto channel = oneshot_channel<bool>();
  {
    const std::lock_guard lock(listed_mutex_);
    if (listing_begun_) return;
    listing_begun_ = true;
    listed_ = std::move(channel.second);
  }
  // Not behind listing_active_: a sweep's pass under way must not make this one skip.
  spawn_listing([done = std::move(channel.first)]() mutable { (void)std::move(done).send(true); });
}

boost::asio::awaitable<void> LocalMeshCluster::nodes_listed() {
  std::optional<OneshotReceiver<bool>> listed;
  {
    const std::lock_guard lock(listed_mutex_);
    listed.swap(listed_);
  }
  if (listed) (void)co_await listed->recv();
}

boost::asio::awaitable<void> LocalMeshCluster::list_nodes_active() {
  // The replicated failover marks and re-places only among nodes the registry lists
  // active; the view learns them from MarkNodeHealthy, so the leader reports each node
  // of the table it does not list yet.
  // With seeds the table's leader is the one from when this host joined; Raft knows.
  if (config_.seed_peers && !config_.seed_peers->empty() && !raft_leads_here(*cluster_manager_)) co_return;
  auto node = first_real_node();
  auto distributed = node ? std::dynamic_pointer_cast<registry::DistributedRegistry>(node->registry()) : nullptr;
  if (!distributed) co_return;
  for (const auto& [id, info] : cluster_manager_->nodes_snapshot()) {
    if (info.state != mesh::kNodeActive || distributed->state().active_nodes.contains(id)) continue;
    co_await report_recovery(id);
  }
}

void LocalMeshCluster::spawn_list_nodes_active() {
  if (listing_active_.exchange(true)) return;
  spawn_listing([this] { listing_active_.store(false); });  // the task holds this cluster
}

void LocalMeshCluster::spawn_listing(std::move_only_function<void()> then) {
  boost::asio::co_spawn(
      options_.runtime->executor(),
      [self = shared_from_this(), then = std::move(then)]() mutable -> boost::asio::awaitable<void> {
        try {
          co_await self->list_nodes_active();
        } catch (const std::exception& e) {
          KYR_LOG_ERROR(kTarget, fmt::format("Failed to list cluster members as active: {}", e.what()));
        }
        then();
      },
      boost::asio::detached);
}

InstanceDeployer LocalMeshCluster::runtime_deployer() const {
  DeployRuntimes runtimes{wasm_runtime_, process_runtime_};
  return [runtimes](const ModuleId& module_id, const std::string& node_id,
                    const ModuleMetadata& metadata) -> boost::asio::awaitable<ResultOf<void, std::string>> {
    co_return co_await deploy_module_on_node(runtimes, module_id, node_id, metadata);
  };
}

mesh::MeshClusterFactory local_cluster_factory(MeshClusterOptions options) {
  return [options = std::move(options)](mesh::MeshConfig config)
             -> boost::asio::awaitable<MeshResult<std::shared_ptr<mesh::MeshCluster>>> {
    auto created = co_await create_cluster(std::move(config), options);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return std::shared_ptr<mesh::MeshCluster>(std::move(*created));
  };
}

}  // namespace kyr::core::mesh_routing
