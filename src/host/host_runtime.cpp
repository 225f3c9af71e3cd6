#include "host/host_runtime.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kyr_host";

asio::awaitable<void> run_shutdown(std::shared_ptr<HostRuntime> runtime) { co_await runtime->shutdown_runtime(); }

}  // namespace

HostRuntime::HostRuntime(HostConfig config) : config_(std::move(config)) {}

namespace {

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

}  // namespace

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
  // A reload task holds a handle of this object, so none still runs here; the handles
  // of those that ended are let go.
  if (auto tasks = hot_reload_tasks->try_lock()) {
    for (auto& [path, task] : **tasks) task.detach();
  }
}

asio::awaitable<void> HostRuntime::shutdown_runtime() {
  ready.store(false);
  KYR_LOG_INFO(kTarget, "Shutdown sequence completed");
  co_return;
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
