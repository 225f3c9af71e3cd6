#include "host/host_runtime.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "host/deploy/hot_reload_task.hpp"
#include "host/deploy/module_reload.hpp"
#include "host/reconcile/reconciliation_metrics.hpp"

namespace kyr::host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kyr_host";
constexpr auto kPeriodicTaskWait = std::chrono::milliseconds(500);
constexpr auto kAirlockServerWait = std::chrono::seconds(2);

asio::awaitable<void> run_shutdown(std::shared_ptr<HostRuntime> runtime) { co_await runtime->shutdown_runtime(); }

// Cancels and aborts what a background task's slots still hold; a slot in use elsewhere
// is skipped.
void abort_slots(CancelSlot& cancel, TaskSlot& task) {
  if (auto guard = cancel.try_lock()) {
    if (auto& token = **guard) {
      token->cancel();
      token.reset();
    }
  }
  if (auto guard = task.try_lock()) {
    if (auto& handle = **guard) {
      handle->abort();
      handle.reset();
    }
  }
}

// How one periodic task is named in the shutdown's lines ("reconciliation loop").
struct PeriodicTaskNames {
  std::string_view lower;
  std::string_view capital;
};
constexpr PeriodicTaskNames kReconciliationLoop{"reconciliation loop", "Reconciliation loop"};
constexpr PeriodicTaskNames kTrustChecker{"trust expiration checker", "Trust expiration checker"};
constexpr PeriodicTaskNames kCapabilityCleanup{"capability expiry cleanup", "Capability expiry cleanup"};
constexpr PeriodicTaskNames kSysModuleLoop{"sys module handler", "Sys module handler"};
constexpr PeriodicTaskNames kEventRetryLoop{"event retry loop", "Event retry loop"};

// Takes the signal out and cancels it, then takes the handle out and waits for it with a
// bound. Neither slot stays locked during the wait, so a task that needs its own slot to
// end is not held up by it. One that overruns is left running.
asio::awaitable<void> stop_periodic_task(CancelSlot& cancel, TaskSlot& task, PeriodicTaskNames names) {
  std::optional<core::CancellationToken> token;
  {
    auto guard = co_await cancel.lock();
    token = std::exchange(*guard, std::nullopt);
  }
  if (token) {
    KYR_LOG_DEBUG(kTarget, fmt::format("Signaling {} to stop", names.lower));
    token->cancel();
  }
  std::optional<core::TaskHandle> handle;
  {
    auto guard = co_await task.lock();
    handle = std::exchange(*guard, std::nullopt);
  }
  if (!handle) co_return;
  KYR_LOG_DEBUG(kTarget, fmt::format("Waiting for {} to finish", names.lower));
  auto joined = co_await handle->wait_for(kPeriodicTaskWait);
  if (joined) {
    KYR_LOG_DEBUG(kTarget, fmt::format("{} stopped cleanly", names.capital));
  } else if (joined.error().kind == core::JoinError::Kind::TimedOut) {
    KYR_LOG_WARN(kTarget, fmt::format("{} did not stop within 500ms (may still be running)", names.capital));
  } else {
    KYR_LOG_WARN(kTarget, fmt::format("{} panicked: {}", names.capital, joined.error().to_string()));
  }
}

// Sends the admin server its stop message and waits for its task; the listener goes
// after the wait, as the accept loop may still be using it until then.
asio::awaitable<void> stop_airlock_server(SharedAirlockServer server) {
  KYR_LOG_INFO(kTarget, "Shutting down Divarur server");
  std::optional<core::TaskHandle> task;
  std::shared_ptr<AdminListener> listener;
  {
    auto record = co_await server->lock();
    // No receiver left (the loop has ended) is not an error.
    if (record->stop) (void)record->stop->send(std::monostate{});
    task = std::exchange(record->task, std::nullopt);
    listener = std::exchange(record->listener, nullptr);
  }
  if (task) {
    auto joined = co_await task->wait_for(kAirlockServerWait);
    if (joined) {
      KYR_LOG_DEBUG(kTarget, "Divarur server task completed cleanly");
    } else if (joined.error().kind == core::JoinError::Kind::TimedOut) {
      KYR_LOG_WARN(kTarget, "Divarur server shutdown timed out");
    } else {
      KYR_LOG_WARN(kTarget, fmt::format("Divarur server task panicked: {}", joined.error().to_string()));
    }
  }
  listener.reset();
}

// Stops what each runtime still runs (child processes included, which are reaped here:
// the release of the host object cannot wait for them). A failure is logged and the next
// provider goes on.
asio::awaitable<void> shut_down_providers(const HostRuntime& host) {
  const std::pair<std::string_view, const std::shared_ptr<core::runtime::RuntimeProvider>*> providers[] = {
      {"native", &host.native_runtime}, {"process", &host.process_provider}, {"wasm", &host.wasm_provider}};
  for (const auto& [name, provider] : providers) {
    if (!*provider) continue;
    KYR_LOG_DEBUG(kTarget, fmt::format("Shutting down {} runtime provider", name));
    auto stopped = co_await (*provider)->shutdown();
    if (!stopped) {
      KYR_LOG_WARN(kTarget,
                   fmt::format("Failed to shut down {} runtime provider: {}", name, stopped.error().to_string()));
    }
  }
}

}  // namespace

HostRuntime::HostRuntime(HostConfig config) : config_(std::move(config)) {}

HostRuntime::~HostRuntime() {
  shutdown_initiated.store(true);
  if (mesh_cluster) mesh_cluster->force_shutdown();
  if (auto server = airlock_server->try_lock()) {
    if (auto stop = std::exchange((*server)->stop, std::nullopt)) (void)stop->send(std::monostate{});
    if (auto task = std::exchange((*server)->task, std::nullopt)) task->abort();
  }
  std::error_code ignored;
  std::filesystem::remove(config_.data_dir / "kyr.sock", ignored);
  abort_slots(trust_checker_cancel, trust_checker_task);
  abort_slots(capability_cleanup_cancel, capability_cleanup_task);
  abort_slots(reconciliation_cancel, reconciliation_task);
  abort_slots(sys_module_cancel, sys_module_task);
  abort_slots(event_retry_cancel, event_retry_task);
  // A reload task holds a handle of this object, so none still runs here; the handles
  // of those that ended are let go.
  if (auto tasks = hot_reload_tasks->try_lock()) {
    for (auto& [path, task] : **tasks) task.detach();
  }
  // The services go in the order they were made, before the mesh that carries their
  // traffic (members alone would go in the reverse order).
  registry.reset();
  message_bus.reset();
  kv_store.reset();
  event_bus.reset();
  native_runtime.reset();
  process_provider.reset();
  wasm_provider.reset();
  mesh_cluster.reset();
  mesh_router.reset();
  airlock_server.reset();
  audit_logger.reset();
  hot_reload_tasks.reset();
  dev_reload_paths.reset();
  module_directories.reset();
  bundle_cache.reset();
  bundle_client.reset();
  reconciliation_status.reset();
  last_dev_reload.reset();
  hot_reload_cancellations.reset();
  schema_registry.reset();
  docs_store.reset();
  trust_store.reset();
}

asio::awaitable<void> HostRuntime::shutdown_runtime() {
  ready.store(false);
  KYR_LOG_DEBUG(kTarget, "Runtime marked as not ready");

  co_await stop_hot_reload_tasks(hot_reload_cancellations, hot_reload_tasks);

  co_await stop_airlock_server(airlock_server);

  if (mesh_cluster) {
    KYR_LOG_DEBUG(kTarget, "Shutting down mesh coordinator (all nodes + background tasks)");
    co_await mesh_cluster->shutdown();
  }
  if (mesh_router) {
    KYR_LOG_DEBUG(kTarget, "Shutting down mesh router");
    co_await mesh_router->shutdown();
  }

  co_await stop_periodic_task(reconciliation_cancel, reconciliation_task, kReconciliationLoop);
  // Also when no loop ever ran: whoever reads the flag or the gauge sees it stopped.
  reconciliation_status->running.store(false);
  reconciliation_is_running_gauge().set(0);
  co_await stop_periodic_task(trust_checker_cancel, trust_checker_task, kTrustChecker);
  co_await stop_periodic_task(capability_cleanup_cancel, capability_cleanup_task, kCapabilityCleanup);
  co_await stop_periodic_task(sys_module_cancel, sys_module_task, kSysModuleLoop);
  co_await stop_periodic_task(event_retry_cancel, event_retry_task, kEventRetryLoop);

  if (registry) {
    auto listed = co_await registry->list_modules();
    if (listed) {
      KYR_LOG_DEBUG(kTarget, fmt::format("Shutting down {} registered modules", listed->size()));
      const auto executor = co_await asio::this_coro::executor;
      for (const auto& id : *listed) {
        publish_module_unloaded_event(*this, id, kUnloadReasonHostShutdown, executor);
        KYR_LOG_DEBUG(kTarget, fmt::format("Module {} will be cleaned up on drop", id.to_string()));
      }
    }
  }
  co_await shut_down_providers(*this);

  KYR_LOG_DEBUG(kTarget, "Message bus background tasks will be cleaned up on drop");
  KYR_LOG_DEBUG(kTarget, "Registry will be cleaned up on drop");

  for (const auto& [name, dir] : docs_store->take_all()) remove_docs_directory(name, dir);

  KYR_LOG_INFO(kTarget, "Shutdown sequence completed");
}

asio::awaitable<HostResult<void>> shutdown_gracefully(std::shared_ptr<HostRuntime> runtime,
                                                      std::chrono::steady_clock::duration deadline) {
  if (runtime->shutdown_initiated.exchange(true)) co_return core::fail(HostError::already_shutdown());
  KYR_LOG_INFO(kTarget, "Initiating graceful shutdown of KYR runtime");

  // The ordered shutdown runs as a task of its own so that it can be abandoned at the
  // point it has come to, even if it does not react to cancellation.
  const auto ex = co_await asio::this_coro::executor;
  // Not a coroutine itself: the coroutine takes its arguments by value into its frame.
  auto body = [runtime](core::CancellationToken) { return run_shutdown(runtime); };
  auto task = core::spawn_task(ex, "shutdown_runtime", std::move(body));
  auto joined = co_await task.wait_for(deadline);
  if (joined || joined.error().kind != core::JoinError::Kind::TimedOut) {
    // A sequence that failed inside has logged it; only the deadline fails the entry.
    if (!joined) KYR_LOG_WARN(kTarget, fmt::format("Shutdown sequence ended early: {}", joined.error().to_string()));
    KYR_LOG_INFO(kTarget, "Runtime shutdown completed successfully");
    co_return HostResult<void>{};
  }
  task.abort();
  KYR_LOG_ERROR(kTarget, "Runtime shutdown exceeded 15-second timeout, forcing shutdown");
  runtime->ready.store(false);
  if (runtime->mesh_cluster) {
    KYR_LOG_WARN(kTarget, "Force-cancelling mesh coordinator tasks after timeout");
    runtime->mesh_cluster->force_shutdown();
  }
  co_return core::fail(HostError::operation_failed("Shutdown timeout exceeded 15 seconds"));
}

}  // namespace kyr::host
