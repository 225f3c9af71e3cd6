#pragma once
// HostRuntime: the host's top-level object, built once by initialize_runtime and shared
// by the process entry, deployment, the development-reload tasks and the background tasks.
#include <array>
#include <atomic>
#include <cstdint>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/async_mutex.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/async/bounded_channel.hpp"
#include "core/async/cancellation.hpp"
#include "core/common/result.hpp"
#include "core/async/task.hpp"
#include "core/event_bus/event_bus_service.hpp"
#include "core/mesh/cluster/mesh_cluster.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/message_bus/mesh_router.hpp"
#include "core/rbac/audit.hpp"
#include "core/registry/module_registry.hpp"
#include "core/runtime/runtime_provider.hpp"
#include "core/security/trust_store.hpp"
#include "core/services/kv_store.hpp"
#include "host/admin/airlock_server.hpp"
#include "host/bundle_cache/bundle_cache.hpp"
#include "host/deploy/module_failures.hpp"
#include "host/deploy/type_schemas.hpp"
#include "host/host_config.hpp"
#include "host/host_error.hpp"
#include "host/sys/docs_store.hpp"

namespace kyr::host {

class BundleClient;
struct ReconciliationTotals;

// Tables of the development reload, keyed by a module directory's path text with
// repeated and trailing separators dropped (see reload_path_key).
using HotReloadTasks = core::AsyncMutex<std::map<std::string, core::TaskHandle>>;
using HotReloadCancellations = core::AsyncMutex<std::map<std::string, core::CancellationToken>>;
// One lock per directory, guarding nothing but the reloads of that directory.
using DevReloadPaths = core::AsyncMutex<std::map<std::string, std::shared_ptr<core::AsyncMutex<>>>>;
// The id actually registered for each directory module, and its directory.
using ModuleDirectories = core::AsyncMutex<std::unordered_map<core::ModuleId, std::filesystem::path>>;
// The time of the last successful development reload, shared by every reload task.
using LastDevReload = core::AsyncMutex<std::optional<std::chrono::steady_clock::time_point>>;

// The reconciliation loop's status as shutdown and the admin methods see it.
struct ReconciliationStatus {
  std::atomic<bool> running{false};
  // A registry change that may concern this node asks for a cycle now rather than at the
  // period's end; one pending request stands for any number.
  std::pair<core::BoundedSender<bool>, core::BoundedReceiver<bool>> wake = core::bounded_channel<bool>(1);
  void request_cycle() const { (void)wake.first.try_send(true); }
};

// A background task's two slots: its cancellation signal and its handle, each taken out
// by whoever stops it.
using TaskSlot = core::AsyncMutex<std::optional<core::TaskHandle>>;
using CancelSlot = core::AsyncMutex<std::optional<core::CancellationToken>>;

class HostRuntime {
 public:
  explicit HostRuntime(HostConfig config);
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;
  // The release of the last handle: marks the object shut down, stops a cluster by force,
  // stops the admin server's accept loop, removes kyr.sock from the data directory and
  // cancels and aborts the background tasks still held. Ignores every error, never waits
  // (a slot whose lock is held elsewhere is skipped).
  virtual ~HostRuntime();

  [[nodiscard]] const HostConfig& config() const { return config_; }

  // The ordered shutdown of the host's parts, each wait bounded: reload tasks, admin
  // server, mesh, periodic tasks, unload events, then the runtime providers (their child
  // processes are stopped and reaped here, since the release cannot wait) and the docs
  // directories. Logs and passes over every failure. No slot or table stays locked while
  // a task is awaited. The caller may abandon it at any waiting point; the steps after
  // that point are then not done.
  virtual boost::asio::awaitable<void> shutdown_runtime();

  // Taken during the admin-server security set-up.
  std::chrono::system_clock::time_point started_at{};
  std::shared_ptr<core::registry::ModuleRegistry> registry;
  std::shared_ptr<core::message_bus::AsyncMessageBus> message_bus;
  // The host's shared key/value store (the configuration resolver and the blob stores).
  std::shared_ptr<core::services::KvStore> kv_store;
  std::shared_ptr<core::EventBusService> event_bus;
  // The native runtime is always present once the host runs; the other two are optional
  // (no WebAssembly engine: no wasm_provider).
  std::shared_ptr<core::runtime::RuntimeProvider> native_runtime;
  std::shared_ptr<core::runtime::RuntimeProvider> process_provider;
  std::shared_ptr<core::runtime::RuntimeProvider> wasm_provider;
  // Set once start-up has completed; cleared when the shutdown begins or is forced.
  std::atomic<bool> ready{false};
  // Set by the first shutdown (see shutdown_gracefully) and by the release.
  std::atomic<bool> shutdown_initiated{false};
  // Present when the node runs as part of a cluster.
  std::shared_ptr<core::mesh::MeshCluster> mesh_cluster;
  std::shared_ptr<core::message_bus::MeshRouter> mesh_router;
  SharedAirlockServer airlock_server = std::make_shared<core::AsyncMutex<AirlockServer>>();
  std::shared_ptr<core::rbac::AuditLogger> audit_logger;
  std::shared_ptr<HotReloadTasks> hot_reload_tasks = std::make_shared<HotReloadTasks>();
  std::shared_ptr<DevReloadPaths> dev_reload_paths = std::make_shared<DevReloadPaths>();
  std::shared_ptr<ModuleDirectories> module_directories = std::make_shared<ModuleDirectories>();
  std::shared_ptr<BundleCache> bundle_cache;
  std::shared_ptr<BundleClient> bundle_client;
  std::shared_ptr<ReconciliationStatus> reconciliation_status = std::make_shared<ReconciliationStatus>();
  // The loop's totals since start-up; set when the loop starts.
  std::shared_ptr<ReconciliationTotals> reconciliation_totals;
  TaskSlot reconciliation_task;
  CancelSlot reconciliation_cancel;
  TaskSlot trust_checker_task;
  CancelSlot trust_checker_cancel;
  std::shared_ptr<LastDevReload> last_dev_reload = std::make_shared<LastDevReload>();
  // Failed starts and errors of modules that status reports show beside the runtimes'.
  std::shared_ptr<ModuleFailures> module_failures = std::make_shared<ModuleFailures>();
  // A copy of the cluster session secret; absent with RBAC off.
  std::optional<std::array<std::uint8_t, 32>> cluster_session_secret;
  TaskSlot capability_cleanup_task;
  CancelSlot capability_cleanup_cancel;
  // The system module's request loop, on a cluster's leader only.
  TaskSlot sys_module_task;
  // Resends of events to other nodes (mesh mode only).
  TaskSlot event_retry_task;
  CancelSlot event_retry_cancel;
  CancelSlot sys_module_cancel;
  std::shared_ptr<HotReloadCancellations> hot_reload_cancellations = std::make_shared<HotReloadCancellations>();
  std::shared_ptr<SchemaRegistry> schema_registry = std::make_shared<SchemaRegistry>();
  std::shared_ptr<ModuleDocsStore> docs_store = std::make_shared<ModuleDocsStore>();
  // The signing-key store bundles are checked against; empty (no key trusted) when unset.
  std::shared_ptr<core::security::SigningKeyTrustStore> trust_store;
  // File work of deployment; without it the work runs on the calling thread.
  core::BlockingPool* blocking_pool = nullptr;

 private:
  HostConfig config_;
};

inline constexpr std::chrono::seconds kShutdownDeadline{15};

// Runs the ordered shutdown at most once per host object (AlreadyShutdown for a second
// caller), waiting at most `deadline`; past it the shutdown is abandoned, the ready flag
// cleared, a cluster stopped by force, and OperationFailed("Shutdown timeout exceeded 15
// seconds") returned.
[[nodiscard]] boost::asio::awaitable<HostResult<void>> shutdown_gracefully(
    std::shared_ptr<HostRuntime> runtime, std::chrono::steady_clock::duration deadline = kShutdownDeadline);

}  // namespace kyr::host
