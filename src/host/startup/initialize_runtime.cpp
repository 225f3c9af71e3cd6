#include "host/startup/initialize_runtime.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bundle/wasm_bundle_extractor.hpp"
#include "core/async/oneshot_channel.hpp"
#include "core/events/endpoint_events.hpp"
#include "core/events/event_bus.hpp"
#include "core/events/granted_event_bus.hpp"
#include "core/events/exactly_once_markers.hpp"
#include "core/events/in_memory_event_log.hpp"
#include "core/events/peer_publication.hpp"
#include "core/log/log.hpp"
#include "core/mesh/storage/trust_policy_rows.hpp"
#include "core/mesh_routing/service_request_handler.hpp"
#include "core/registry/distributed_registry.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/native/native_runtime.hpp"
#include "core/runtime/native/native_runtime_provider.hpp"
#include "core/runtime/process/provider.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "core/runtime/wasm/wasm_host_services.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/services/log_service.hpp"
#include "core/services/scoped_kv.hpp"
#include "host/admin/admin_context.hpp"
#include "host/admin/airlock_start.hpp"
#include "host/bundle_services.hpp"
#include "host/deploy/manifest_bootstrap.hpp"
#include "host/master_key.hpp"
#include "host/reconcile/reconcile_records.hpp"
#include "host/reconcile/reconciliation_loop.hpp"
#include "host/startup/expiry_tasks.hpp"
#include "host/startup/airlock_security.hpp"
#include "host/startup/capability_callback.hpp"
#include "host/startup/config_overrides.hpp"
#include "host/startup/leftover_sweep.hpp"
#include "host/startup/module_user_reach.hpp"
#include "host/startup/node_identity.hpp"
#include "host/startup/rbac_bootstrap.hpp"
#include "host/startup/operator_grants_sync.hpp"
#include "host/startup/restart_cleanup.hpp"
#include "host/sys/sys_module.hpp"

namespace kyr::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kyr_host";
// A node that comes to lead starts the system module within this.
constexpr std::chrono::milliseconds kSysLeadershipCheck{1000};

// Process modules run as another user whose scratch directory, socket and unpacked bundle
// lie under the data directory: that user must be able to pass through it (search only;
// nothing in it can be listed, and what it holds is the owner's alone).
void allow_module_user_through(const fs::path& data_dir) {
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) return;
  const mode_t wanted = (st.st_mode & 07777) | S_IXGRP | S_IXOTH;
  if (wanted == (st.st_mode & 07777)) return;
  if (::chmod(data_dir.c_str(), wanted) != 0) {
    KYR_LOG_WARN(kTarget, fmt::format("Cannot make data directory {} passable for process modules: {}",
                                      data_dir.string(), std::strerror(errno)));
    return;
  }
  KYR_LOG_INFO(kTarget, fmt::format("Data directory {} set to mode {:04o} so process modules can reach their files",
                                    data_dir.string(), static_cast<unsigned>(wanted)));
}
constexpr auto kLeaderPoll = std::chrono::milliseconds(100);

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

HostError failed(std::string text) { return HostError::operation_failed(std::move(text)); }

// A TOML error quotes the offending line over several lines. An event stays one line
// of the log, so each line of the text is an event of its own, in order.
void log_manifest_failure(core::log::Level level, std::string_view text) {
  bool first = true;
  while (!text.empty() || first) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (first) {
      core::log::event(level, kTarget, fmt::format("Manifest bootstrap failed: {}", line));
    } else if (!line.empty()) {
      core::log::event(level, kTarget, line);
    }
    first = false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The host's directories, parents included; then the data directory's bits to 0700, with
// the search bits allow_module_user_through gives a root host's module user kept.
HostResult<void> ensure_directories(const HostConfig& config) {
  const std::vector<fs::path> dirs{config.data_dir,
                                   config.state_dir,
                                   config.logs_dir,
                                   config.trust_dir,
                                   config.tmp_dir,
                                   config.modules_dir,
                                   config.logs_dir / "modules",
                                   config.logs_dir / "archive",
                                   config.tmp_dir / "module-extract",
                                   config.tmp_dir / "ipc"};
  for (const auto& dir : dirs) {
    // A directory the configuration leaves unset is not made (a relative "modules"
    // would land in the working directory).
    if (dir.empty()) continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::fail(HostError::config_error(EnvConfigError::io(IoError(ec))));
  }
  const auto io_failure = [] {
    return core::fail(
        HostError::config_error(EnvConfigError::io(IoError(std::error_code(errno, std::generic_category())))));
  };
  struct stat st {};
  if (::stat(config.data_dir.c_str(), &st) != 0) return io_failure();
  const bool modules_pass = ::geteuid() == 0 && !config.process_module_user.empty();
  const mode_t wanted = S_IRWXU | (modules_pass ? st.st_mode & (S_IXGRP | S_IXOTH) : 0);
  if ((st.st_mode & 07777) != wanted && ::chmod(config.data_dir.c_str(), wanted) != 0) return io_failure();
  return {};
}

struct MeshPieces {
  std::shared_ptr<core::mesh::MeshCluster> cluster;
  std::shared_ptr<core::message_bus::MeshRouter> router;
  std::shared_ptr<core::registry::ModuleRegistry> registry;
};

// The node of this host in its cluster, its Raft membership and routers, the wait for a
// leader (or membership), and the registry the node serves.
asio::awaitable<HostResult<MeshPieces>> start_mesh(const HostConfig& config, const StartupOptions& options,
                                                   const Environment& env) {
  KYR_LOG_DEBUG(kTarget, fmt::format("Initializing unified Raft architecture for node {}", config.node_id));
  const std::uint64_t numeric_id = numeric_node_id(config.node_id);
  auto peers = parse_seed_peers(config.seeds, config.node_id);

  auto mesh_config = core::mesh::MeshConfig::make(config.data_dir, config.listen_addr.port);
  mesh_config.bind_host = config.listen_addr.address.to_string();
  mesh_config.election_tick = config.election_tick.value_or(50);
  mesh_config.node_id = config.node_id;
  mesh_config.labels = build_node_labels(load_node_labels(config.node_labels, config.data_dir));
  if (config.heartbeat_interval_ms) mesh_config.heartbeat_interval_ms = *config.heartbeat_interval_ms;
  mesh_config.tls_enabled = config.enable_tls;
  auto tls = read_tls_material(config);
  if (!tls) co_return core::fail(std::move(tls.error()));
  if (*tls) {
    mesh_config.ca_cert = std::move((*tls)->ca_cert);
    mesh_config.node_cert = std::move((*tls)->node_cert);
    mesh_config.node_key = std::move((*tls)->node_key);
  }
  mesh_config.seed_peers = peers;

  auto key = load_master_key(config, env);
  if (!key) co_return core::fail(failed(fmt::format("Master key error: {}", key.error().to_string())));
  mesh_config.master_key = *key;
  mesh_config.transport_only = config.transport_only_mode;

  if (!options.mesh_factory) {
    co_return core::fail(failed(
        "Failed to create mesh node: Configuration error: this host runs standalone only; remove the seeds"));
  }
  auto created = co_await options.mesh_factory(std::move(mesh_config));
  if (!created) co_return core::fail(failed(fmt::format("Failed to create mesh node: {}", created.error().to_string())));
  MeshPieces pieces;
  pieces.cluster = std::move(*created);

  auto node = co_await pieces.cluster->first_node();
  if (!node) co_return core::fail(failed("Mesh cluster has no nodes after creation"));

  const std::vector<std::string> peer_list = peer_ids(peers);
  const bool bootstrap = decide_bootstrap(config.bootstrap, peer_list, config.node_id);
  KYR_LOG_INFO(kTarget, fmt::format("Initializing Raft cluster: node={}, peers={}, bootstrap={}", config.node_id,
                                    peer_list.size(), bootstrap));
  auto started = co_await node->start(peer_list, peers.value_or(SeedPeers{}), bootstrap);
  if (!started) co_return core::fail(failed(fmt::format("Failed to initialize cluster: {}", started.error().to_string())));
  auto routed = co_await node->init_router();
  if (!routed) co_return core::fail(failed(fmt::format("Failed to initialize router: {}", routed.error().to_string())));
  if (options.router_factory) {
    auto router = co_await options.router_factory(node);
    if (!router) co_return core::fail(failed(fmt::format("Failed to create mesh router: {}", router.error().to_string())));
    pieces.router = std::move(*router);
  }

  const bool worker = node->is_worker();
  KYR_LOG_DEBUG(kTarget,
                fmt::format("Initializing registry for mesh mode with node_id={}, is_worker={}", numeric_id, worker));
  if (worker) {
    KYR_LOG_INFO(kTarget, fmt::format("Worker node {} ready (no Raft participation)", numeric_id));
  } else if (config.transport_only_mode) {
    // No engine: no leader to wait for; the registry applies on this node.
    KYR_LOG_INFO(kTarget, fmt::format("Transport-only node {} ready (no Raft participation)", numeric_id));
  } else if (bootstrap) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const bool leader = co_await node->is_leader();
      if (leader) {
        KYR_LOG_INFO(kTarget, "Bootstrap node elected as leader, DistributedRegistry ready for writes");
        break;
      }
      // Restarted on a cluster another node leads now: that leader is enough, as for
      // any other member; waiting to lead again would fail the restart.
      if (co_await node->get_leader_id()) {
        KYR_LOG_INFO(kTarget, "Cluster membership established, node joined as follower");
        break;
      }
      if (std::chrono::steady_clock::now() - start > options.leader_wait) {
        co_return core::fail(failed("Timeout waiting for bootstrap node to become leader"));
      }
      co_await sleep_for(kLeaderPoll);
    }
  } else {
    KYR_LOG_INFO(kTarget, "Non-bootstrap node waiting for cluster membership...");
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const auto leader = co_await node->get_leader_id();
      if (leader) {
        KYR_LOG_INFO(kTarget, "Cluster membership established, node joined as follower");
        break;
      }
      if (std::chrono::steady_clock::now() - start > options.leader_wait) {
        co_return core::fail(failed("Timeout waiting for cluster membership"));
      }
      co_await sleep_for(kLeaderPoll);
    }
  }

  // The cluster's failover task and node health loop run once this node does.
  co_await pieces.cluster->start_failover_tasks();

  if (worker) {
    pieces.registry = co_await node->worker_registry();
    if (!pieces.registry) {
      co_return core::fail(failed(fmt::format(
          "Failed to get registry: {}",
          core::mesh::MeshError::configuration(fmt::format(
              "Worker registry not initialized for node {}. Call initialize_cluster() first.", config.node_id))
              .to_string())));
    }
  } else {
    pieces.registry = co_await node->distributed_registry();
    if (!pieces.registry) {
      co_return core::fail(failed(fmt::format(
          "Failed to get registry: {}",
          core::mesh::MeshError::configuration(
              fmt::format("Registry not initialized for node {}. Use MeshCluster::create_cluster() to properly "
                          "initialize the mesh.",
                          config.node_id))
              .to_string())));
    }
  }
  co_return pieces;
}

// The registry's capability changes reach the bus's cache, the operator grants the
// modules' events are checked with, and the capability audit log.
asio::awaitable<void> wire_capability_callbacks(core::mesh::MeshCluster& cluster,
                                                std::shared_ptr<core::message_bus::AsyncMessageBus> bus,
                                                std::shared_ptr<core::OperatorGrants> grants) {
  auto node = co_await cluster.first_node();
  if (!node) co_return;
  const std::string node_id = node->node_id();
  const auto executor = co_await asio::this_coro::executor;
  auto storage = node->mesh_storage();
  if (storage) co_await load_operator_grants(*storage, *grants);
  std::weak_ptr<core::message_bus::AsyncMessageBus> weak_bus = bus;
  core::mesh::CapabilityInvalidationCallback invalidate = [weak_bus, executor, storage,
                                                           grants](std::string module_name) {
    if (storage) refresh_operator_grants(executor, storage, grants, module_name);
    if (auto target = weak_bus.lock()) target->invalidate_capability_cache(module_name);
  };
  const bool invalidation_set = co_await node->set_capability_invalidation_callback(std::move(invalidate));
  if (invalidation_set) {
    KYR_LOG_INFO(kTarget, "Capability invalidation callback wired to DistributedRegistry",
                 {{"node", node_id}});
  } else {
    KYR_LOG_WARN(kTarget, "Cannot set capability invalidation callback: registry not initialized",
                 {{"node", node_id}});
  }
  KYR_LOG_INFO(kTarget, "Wired capability invalidation callback from RuntimeMesh to MessageBus");
  const bool event_set = co_await node->set_capability_event_callback(capability_change_callback());
  if (event_set) {
    KYR_LOG_INFO(kTarget, "Capability event callback wired to DistributedRegistry", {{"node", node_id}});
  } else {
    KYR_LOG_WARN(kTarget, "Cannot set capability event callback: registry not initialized",
                 {{"node", node_id}});
  }
  KYR_LOG_INFO(kTarget, "Wired capability event callback for sys.capability.changed events");
}

// `work` started now on this executor and its outcome taken later: start-up steps that
// need nothing of the ones between run beside them, their syncs and Raft writes
// overlapping. An exception escaping `work` becomes `on_throw(its text)`.
template <class T>
class Started {
 public:
  static asio::awaitable<Started> begin(asio::awaitable<T> work, T (*on_throw)(std::string)) {
    auto channel = core::oneshot_channel<T>();
    auto run = [](asio::awaitable<T> work, core::OneshotSender<T> sender, T (*on_throw)(std::string))
        -> asio::awaitable<void> {
      std::optional<T> outcome;
      try {
        outcome.emplace(co_await std::move(work));
      } catch (const std::exception& e) {
        outcome.emplace(on_throw(e.what()));
      }
      (void)std::move(sender).send(std::move(*outcome));
    };
    asio::co_spawn(co_await asio::this_coro::executor, run(std::move(work), std::move(channel.first), on_throw),
                   asio::detached);
    co_return Started(std::move(channel.second), on_throw);
  }

  // Waits for the outcome; once.
  asio::awaitable<T> get() {
    auto got = co_await receiver_.recv();
    if (!got) co_return on_throw_("the step ended without an outcome");
    co_return std::move(*got);
  }

 private:
  Started(core::OneshotReceiver<T> receiver, T (*on_throw)(std::string))
      : receiver_(std::move(receiver)), on_throw_(on_throw) {}
  core::OneshotReceiver<T> receiver_;
  T (*on_throw_)(std::string);
};

// The system module's record is written while the steps after the bus's wiring run: it
// needs only the registry, and its Raft write would otherwise wait for theirs. Only a
// leader writes it; a follower gets the leader's through the replicated registry.
struct SysRecording {
  std::optional<core::mesh::MeshResult<std::shared_ptr<core::mesh::RuntimeMesh>>> node;
  bool leader = false;
  std::optional<Started<core::Result<void>>> recorded;

  // The write's outcome, once it has ended; success when none was started.
  asio::awaitable<core::Result<void>> finish() {
    if (!recorded) co_return core::Result<void>{};
    auto outcome = co_await recorded->get();
    recorded.reset();
    co_return outcome;
  }
};

asio::awaitable<SysRecording> begin_sys_record(const std::shared_ptr<core::mesh::MeshCluster>& cluster,
                                               std::shared_ptr<core::registry::ModuleRegistry> registry) {
  SysRecording recording;
  if (!cluster) co_return recording;
  recording.node = co_await cluster->any_node();
  if (!*recording.node) co_return recording;
  recording.leader = co_await (**recording.node)->is_leader();
  if (!recording.leader) co_return recording;
  KYR_LOG_INFO(sys::kSysLogTarget, "Registering sys module (Mission I142 - Unified Cap'n Proto + Truststore)");
  recording.recorded.emplace(co_await Started<core::Result<void>>::begin(
      sys::record_sys_module(std::move(registry)),
      [](std::string what) { return core::Result<void>(core::fail(core::CoreError::runtime(std::move(what)))); }));
  co_return recording;
}

// The module answers on a cluster's leader only. A task follows leadership from then on
// (starting the module on a node that comes to lead, stopping it on one that no longer
// does); its handle goes to the runtime, which stops it at shutdown.
asio::awaitable<HostResult<void>> start_sys_module(HostRuntime& runtime,
                                                   std::shared_ptr<core::rbac::TrustStore> operators,
                                                   SysRecording& recording) {
  if (!recording.node) {
    KYR_LOG_DEBUG(kTarget, "Sys module not registered: mesh coordinator not available (test mode)");
    co_return HostResult<void>{};
  }
  auto& node = *recording.node;
  if (!node) {
    KYR_LOG_WARN(kTarget, fmt::format("Sys module not registered: mesh not available ({})", node.error().to_string()));
    co_return HostResult<void>{};
  }
  sys::SysModuleParts parts;
  parts.node_id = runtime.config().node_id;
  parts.mesh = *node;
  parts.config = std::make_shared<const HostConfig>(runtime.config());
  parts.trust_store = std::move(operators);
  parts.session_secret = runtime.cluster_session_secret;
  parts.endpoint_registry = runtime.message_bus->endpoint_registry();
  parts.schema_registry = runtime.schema_registry;
  parts.docs_store = runtime.docs_store;
  parts.blocking_pool = runtime.blocking_pool;

  std::optional<sys::SysModuleRun> running;
  if (!recording.leader) {
    KYR_LOG_INFO(kTarget,
                 "Sys module registration skipped: this node is a follower. Module will be replicated from leader via "
                 "Raft.");
  } else {
    auto recorded = co_await recording.finish();
    if (!recorded) {
      co_return core::fail(failed(fmt::format("Failed to register sys module: {}", recorded.error().to_string())));
    }
    core::CancellationToken run_token;
    auto started = co_await sys::serve_sys_module(runtime.registry, runtime.message_bus, parts, run_token);
    if (!started) {
      co_return core::fail(failed(fmt::format("Failed to register sys module: {}", started.error().to_string())));
    }
    running = sys::SysModuleRun{std::move(*started), std::move(run_token)};
  }
  core::CancellationToken token;
  auto body = [registry = runtime.registry, bus = runtime.message_bus, parts = std::move(parts),
               running = std::make_shared<std::optional<sys::SysModuleRun>>(std::move(running))](
                  core::CancellationToken t) mutable -> asio::awaitable<void> {
    return sys::follow_leadership(registry, bus, parts, std::exchange(*running, std::nullopt), std::move(t),
                                  kSysLeadershipCheck);
  };
  auto follower = core::spawn_task(co_await asio::this_coro::executor, "sys_module_leadership", token, std::move(body));
  {
    auto slot = co_await runtime.sys_module_cancel.lock();
    *slot = token;
  }
  {
    auto slot = co_await runtime.sys_module_task.lock();
    if (*slot) slot->value().detach();
    *slot = std::move(follower);
  }
  co_return HostResult<void>{};
}

struct Providers {
  std::shared_ptr<core::runtime::native::NativeRuntime> native;
  std::shared_ptr<core::process::ProcessRuntimeProvider> process;
  std::shared_ptr<core::runtime::wasm::WasmRuntimeProvider> wasm;
};

asio::awaitable<Providers> create_providers(const HostConfig& config, const Environment& env,
                                           const std::shared_ptr<core::registry::ModuleRegistry>& registry,
                                           const std::shared_ptr<core::message_bus::AsyncMessageBus>& bus,
                                           const std::shared_ptr<core::services::KvStore>& kv_store,
                                           const std::shared_ptr<core::EventBusService>& event_bus,
                                           const WasmProviderFactory& wasm_factory) {
  const auto executor = co_await asio::this_coro::executor;
  const core::services::KvLimits limits{.write_rate = config.kv_write_rate_limit,
                                        .max_key_size = config.max_kv_key_size,
                                        .max_value_size = config.max_kv_value_size,
                                        .max_keys = config.max_kv_keys_per_module,
                                        .max_bytes = config.max_kv_bytes_per_module};
  const core::services::ScopedKvFactory kv_factory(limits);

  core::runtime::native::NativeRuntimeSettings settings;
  settings.registry = registry;
  settings.message_bus = bus;
  settings.host_kv_store = kv_store;
  settings.kv_factory = kv_factory;
  settings.require_signatures = config.require_signatures;
  std::optional<std::unordered_map<std::string, nlohmann::ordered_json>> overrides;
  if (auto text = env.text("KYR_MODULE_CONFIG_OVERRIDES")) {
    auto parsed = parse_module_config_overrides(*text);
    if (parsed) {
      KYR_LOG_INFO(kTarget, fmt::format("Applying {} CLI module config override(s)", parsed->size()));
      overrides = std::move(*parsed);
      settings.cli_overrides = *overrides;
    } else {
      KYR_LOG_WARN(kTarget, fmt::format("Failed to parse KYR_MODULE_CONFIG_OVERRIDES: {}", parsed.error()));
    }
  }
  settings.node_id = config.node_id;
  settings.event_bus = event_bus;
  Providers providers;
  providers.native = std::make_shared<core::runtime::native::NativeRuntime>(executor, std::move(settings));

  providers.process =
      std::make_shared<core::process::ProcessRuntimeProvider>(bus, kv_store, registry, event_bus, executor, kv_factory);
  providers.process->set_node_id(config.node_id);
  if (overrides) providers.process->set_config_overrides(*overrides);
  KYR_LOG_INFO(kTarget, "Process runtime initialized with shared MessageBus, KV Store, EventBus, and Registry");

  // The modules' services are the host's own: a private bus would hide every module
  // the host registers from them.
  auto services = std::make_shared<core::runtime::wasm::WasmHostServices>(core::runtime::wasm::WasmHostServices{
      .message_bus = bus,
      .kv_store = kv_store,
      .log_service = std::make_shared<core::services::DefaultLogService>(),
      .asset_resolver = nullptr,
  });
  auto create_wasm = wasm_factory ? wasm_factory : WasmProviderFactory(&core::runtime::wasm::WasmRuntimeProvider::create);
  auto wasm = co_await create_wasm(core::runtime::wasm::WasmSecurityConfig{}, std::move(services), bus, event_bus,
                                   kv_factory);
  if (wasm) {
    KYR_LOG_INFO(kTarget, "WASM runtime initialized with shared MessageBus and EventBus");
    providers.wasm = std::move(*wasm);
  } else {
    KYR_LOG_WARN(kTarget, fmt::format("WASM runtime not available: {}", wasm.error().to_string()));
    KYR_LOG_WARN(kTarget, "WASM modules will not be loadable on this host");
  }
  co_return providers;
}

}  // namespace

asio::awaitable<HostResult<std::shared_ptr<HostRuntime>>> initialize_runtime(std::optional<HostConfig> given,
                                                                              StartupOptions options) {
  // 1.
  HostConfig config = given ? std::move(*given) : HostConfig{};
  const Environment process_env = options.environment ? *options.environment : Environment::process();

  // The key before the first file: a start that fails for want of it leaves nothing
  // behind (the bootstrap below would create the audit log and trust store).
  if (auto key = startup_master_key(config, process_env); !key) co_return core::fail(std::move(key.error()));

  // 2. Before logging exists: its messages go to standard error.
  if (config.enable_rbac) {
    if (auto bootstrapped = bootstrap_rbac(config, process_env); !bootstrapped) {
      co_return core::fail(HostError::config_error(std::move(bootstrapped.error())));
    }
  }
  // 3.
  if (!is_valid_node_id(config.node_id)) {
    co_return core::fail(
        HostError::invalid_node_id(fmt::format("Node ID '{}' must be lowercase with hyphens only", config.node_id)));
  }
  // 4. The process entry installed the logger already; a test's capture stays in place.
  // 5.
  const bool multi_node = config.seeds && !config.seeds->empty();
  KYR_LOG_INFO(kTarget, "Initializing KYR runtime with unified Raft architecture");
  KYR_LOG_INFO(kTarget, fmt::format("Node ID: {}", config.node_id));
  KYR_LOG_INFO(kTarget, fmt::format("Listen address: {}", config.listen_addr.to_string()));
  KYR_LOG_INFO(kTarget, fmt::format("Cluster mode: {}", multi_node ? "multi-node" : "single-node"));
  // 6.
  if (auto made = ensure_directories(config); !made) co_return core::fail(std::move(made.error()));

  // The bundle cache opens on the blocking pool while the mesh starts and the next steps
  // run (step 20 takes it).
  core::BlockingPool* pool = options.blocking_pool;
  std::optional<BundleCache::Opening> bundle_cache;
  if (pool) bundle_cache.emplace(open_bundle_cache(*pool, config.data_dir));

  // 7-13. A standalone host (no seeds, no cluster support given) runs on an in-memory
  // registry without a mesh.
  MeshPieces mesh;
  if (!options.mesh_factory && !multi_node) {
    KYR_LOG_DEBUG(kTarget, "Standalone mode: creating InMemoryRegistry without a mesh");
    mesh.registry = core::registry::InMemoryRegistry::create();
  } else {
    auto started = co_await start_mesh(config, options, process_env);
    if (!started) {
      // The cache's opening ends first: nothing of a failed start goes on running after it.
      if (bundle_cache) (void)co_await BundleCache::finish_open(*pool, std::move(*bundle_cache));
      co_return core::fail(std::move(started.error()));
    }
    mesh = std::move(*started);
  }
  KYR_LOG_DEBUG(kTarget, "Registry initialized with Raft-backed persistence");
  // 18-19 start here, taken at 18: they need only the mesh, and their session secret's
  // Raft write and trust store's sync then overlap the steps between.
  auto security_start = co_await Started<HostResult<AirlockSecurity>>::begin(
      setup_airlock_security(config, mesh.cluster, process_env, {}, pool),
      [](std::string what) { return HostResult<AirlockSecurity>(core::fail(failed(std::move(what)))); });

  // 14.
  auto bus = co_await core::message_bus::AsyncMessageBus::create(mesh.registry);
  mesh.registry->set_endpoint_registry(bus->endpoint_registry());
  std::shared_ptr<core::services::KvStore> kv_store = core::services::InMemoryKvStore::create();
  const auto executor = co_await asio::this_coro::executor;
  // In a cluster: requests without a provider here go through the node's router, and the
  // node serves other nodes' requests and events through its transport.
  std::shared_ptr<core::mesh::MeshTransport> node_transport;
  core::EventBusCollaborators collaborators;
  if (mesh.cluster) {
    if (mesh.router) bus->set_mesh_router(mesh.router);
    if (auto node = co_await mesh.cluster->first_node()) node_transport = co_await node->transport();
    collaborators.node_id = config.node_id;
    collaborators.registry = mesh.registry;
    collaborators.router = mesh.router;
    collaborators.event_log = std::make_shared<core::InMemoryEventLog>();
    if (auto distributed = std::dynamic_pointer_cast<core::registry::DistributedRegistry>(mesh.registry)) {
      collaborators.markers = std::make_shared<core::RaftMarkers>(distributed->submitter());
    }
  }
  auto events = core::EventBus::make(bus, kv_store, core::EventBusOptions{.executor = executor}, std::move(collaborators));
  std::optional<core::CancellationToken> event_retry_cancel;
  std::optional<core::TaskHandle> event_retry_task;
  if (node_transport) {
    core::install_event_publication_handler(*node_transport, events);
    core::mesh_routing::install_service_request_handler(*node_transport, bus, config.node_id);
    event_retry_cancel.emplace();
    event_retry_task = core::EventBus::start_retry_loop(executor, events, *event_retry_cancel);
  }
  std::shared_ptr<core::EventBusService> event_bus = events;
  bus->endpoint_registry()->set_event_hook(core::endpoint_event_hook(event_bus, executor));

  // 15.
  auto operator_grants = std::make_shared<core::OperatorGrants>();
  if (mesh.cluster) co_await wire_capability_callbacks(*mesh.cluster, bus, operator_grants);
  // Modules reach the bus with their operator grants; host events bypass them.
  std::shared_ptr<core::EventBusService> module_events =
      std::make_shared<core::GrantedEventBus>(event_bus, operator_grants);
  // 23's registry write starts now (its callbacks are wired) and is taken at 23.
  auto sys_recording = co_await begin_sys_record(mesh.cluster, mesh.registry);

  // 17.
  auto providers = co_await create_providers(config, process_env, mesh.registry, bus, kv_store, module_events,
                                          options.wasm_factory);

  // 18-19.
  auto security = co_await security_start.get();
  if (!security) {
    // The cache's opening and the registry write end first: nothing of a failed start
    // goes on running after it.
    if (bundle_cache) (void)co_await BundleCache::finish_open(*pool, std::move(*bundle_cache));
    (void)co_await sys_recording.finish();
    co_return core::fail(std::move(security.error()));
  }

  // 20.
  std::shared_ptr<core::mesh::MeshTransport> transport;
  if (mesh.cluster) {
    auto node = co_await mesh.cluster->first_node();
    if (!node) {
      KYR_LOG_WARN(kTarget, "No mesh node available, BundleClient will not be initialized");
    } else {
      transport = co_await node->transport();
      if (!transport) KYR_LOG_WARN(kTarget, "Transport not available, BundleClient will not be initialized");
    }
  }
  BundleServices bundles;
  if (bundle_cache) bundles = co_await start_bundle_services(*pool, std::move(*bundle_cache), transport, config.node_id);
  const fs::path local_dir = config.data_dir / "local";
  const auto local_key = local_store_key(security->master_key);
  providers.native->update_settings([&](core::runtime::native::NativeRuntimeSettings& settings) {
    if (bundles.blob_store_factory) {
      settings.blob_store_provider = [factory = bundles.blob_store_factory](core::ModuleId id) {
        return (*factory)(std::move(id));
      };
    }
    settings.local_store_dir = local_dir;
    if (local_key) settings.local_store_key = *local_key;
  });
  if (bundles.blob_store_factory) {
    providers.process->set_blob_store_source(std::make_shared<BlobStoreFactorySource>(bundles.blob_store_factory));
  }
  if (local_key) providers.process->set_local_store(local_dir, *local_key);
  providers.process->set_work_dir(config.data_dir / "modules");
  core::process::ModuleSandboxSettings sandbox;
  sandbox.user = config.process_module_user;
  if (::geteuid() == 0 && !sandbox.user.empty()) allow_module_user_through(config.data_dir);
  report_unreachable_module_paths(config);
  sandbox.max_pids = config.process_module_max_pids;
  sandbox.owner = module_owner_mark(config.data_dir);
  sandbox.data_dir = config.data_dir;
  sandbox.modules_dir = config.data_dir / "modules";
  sandbox.output = core::process::ModuleOutputLimits{.lines_per_second = config.process_module_output_lines_per_sec,
                                                     .bytes_per_second = config.process_module_output_bytes_per_sec};
  providers.process->set_sandbox_settings(std::move(sandbox));
  core::process::warn_if_landlock_unscoped();

  // 21.
  auto runtime = std::make_shared<HostRuntime>(config);
  runtime->started_at = security->started_at;
  runtime->registry = mesh.registry;
  runtime->message_bus = bus;
  runtime->kv_store = kv_store;
  runtime->event_bus = event_bus;
  runtime->native_runtime = std::make_shared<core::runtime::native::NativeRuntimeProvider>(providers.native);
  runtime->process_provider = providers.process;
  runtime->wasm_provider = providers.wasm;
  runtime->mesh_cluster = mesh.cluster;
  runtime->mesh_router = mesh.router;
  if (event_retry_task) {
    *co_await runtime->event_retry_task.lock() = std::move(*event_retry_task);
    *co_await runtime->event_retry_cancel.lock() = std::move(*event_retry_cancel);
  }
  runtime->airlock_server = security->server;
  runtime->audit_logger = security->audit_logger;
  runtime->bundle_cache = bundles.cache;
  runtime->bundle_client = bundles.client;
  runtime->cluster_session_secret = security->session_secret;
  runtime->blocking_pool = pool;
  // A cluster judges signing keys by its replicated trust policies, which
  // AddTrustPolicy and its kin change; a worker has no copy of them and trusts none.
  if (!runtime->trust_store && runtime->mesh_cluster) {
    if (auto node = co_await runtime->mesh_cluster->first_node()) {
      if (auto storage = node->mesh_storage()) {
        std::function<std::int64_t()> now = core::security::unix_now_seconds;
        runtime->trust_store = core::mesh::signing_key_trust_store(std::move(storage), std::move(now));
      }
    }
  }
  if (auto signing = security_trust_store_or_in_memory(*runtime)) runtime->trust_store = *signing;
  if (providers.wasm && pool) {
    bundle::WasmExtractionOptions extraction;
    extraction.require_signatures = config.require_signatures;
    extraction.trust_store = runtime->trust_store.get();
    providers.wasm->set_bundle_extractor(bundle::make_wasm_bundle_extractor(*pool, extraction));
  }
  runtime->ready.store(true);

  // The registry lists this host's nodes active before anyone can ask it.
  if (runtime->mesh_cluster) co_await runtime->mesh_cluster->nodes_listed();

  // Before any module or client of this start can subscribe.
  co_await forget_node_subscriptions(runtime);

  // 22.
  auto context = co_await make_admin_context(runtime);
  if (auto served = co_await start_airlock_server(runtime->airlock_server, std::move(context), executor); !served) {
    (void)co_await sys_recording.finish();
    co_return core::fail(std::move(served.error()));
  }

  // 23. The system module answers on a cluster's leader only.
  if (auto sys_started = co_await start_sys_module(*runtime, security->trust_store, sys_recording); !sys_started) {
    (void)co_await shutdown_gracefully(runtime);
    co_return core::fail(std::move(sys_started.error()));
  }

  // 24.
  bool manifest_failed = false;
  if (config.bootstrap_base_modules) {
    auto loaded = co_await load_modules_from_manifest(runtime);
    if (!loaded) {
      if (config.fail_on_bootstrap_error) {
        log_manifest_failure(core::log::Level::Error, loaded.error().to_string());
        // The modules deployed before the failing one, and the admin server, are stopped
        // in order: a released host cannot wait for child processes or its accept loop.
        (void)co_await shutdown_gracefully(runtime);
        co_return core::fail(std::move(loaded.error()));
      }
      log_manifest_failure(core::log::Level::Warn, loaded.error().to_string());
      KYR_LOG_WARN(kTarget, "Runtime will continue without modules from manifest");
      manifest_failed = true;
    } else if (*loaded == 0) {
      KYR_LOG_INFO(kTarget, "No modules.toml found or no enabled modules");
      KYR_LOG_INFO(kTarget, "To register modules, create data_dir/modules.toml with module declarations");
    } else {
      KYR_LOG_INFO(kTarget, fmt::format("Successfully bootstrapped {} module(s) from manifest", *loaded));
    }
  }

  // A module version the registry no longer holds keeps no data here (what the bootstrap
  // just loaded is registered, so its store stays).
  co_await collect_unregistered_local_stores(runtime, local_dir);

  // 25. Only with a bundle cache.
  if (runtime->bundle_cache) {
    runtime->reconciliation_totals = std::make_shared<ReconciliationTotals>();
    ReconcileSettings settings = options.reconcile;
    settings.totals = runtime->reconciliation_totals;
    // A modules.toml that could not be read is a failed pass over every module it names.
    if (manifest_failed) runtime->reconciliation_totals->errors += 1;
    co_await start_reconciliation(runtime, std::move(settings));
  }
  // 26. Named: no temporary in a co_await expression.
  ExpiryClocks expiry_clocks;
  co_await start_expiry_tasks(runtime, std::move(expiry_clocks));

  // 27.
  KYR_LOG_INFO(kTarget, "Runtime initialization complete");
  co_return runtime;
}

}  // namespace kyr::host
