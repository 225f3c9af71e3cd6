#include "host/host_runtime.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "host/master_key.hpp"

namespace kyr::host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kyr_host";

asio::awaitable<void> run_shutdown(std::shared_ptr<HostRuntime> runtime,
                                   std::shared_ptr<std::optional<HostResult<void>>> outcome) {
  *outcome = co_await runtime->shutdown_runtime();
}

}  // namespace

HostRuntime::HostRuntime(HostConfig config) : config_(std::move(config)) {}

HostRuntime::~HostRuntime() {
  is_shutdown.store(true);
  if (mesh_cluster) mesh_cluster->force_shutdown();
  for (auto& task : tasks_) task.abort();
  // A reload task holds a handle of this object, so none still runs here; the handles
  // of those that ended are let go.
  if (auto tasks = hot_reload_tasks->try_lock()) {
    for (auto& [path, task] : **tasks) task.detach();
  }
  std::error_code ignored;
  std::filesystem::remove(config_.data_dir / "kyr.sock", ignored);
}

asio::awaitable<HostResult<void>> HostRuntime::shutdown_runtime() {
  ready.store(false);
  KYR_LOG_INFO(kTarget, "Shutdown sequence completed");
  co_return HostResult<void>{};
}

asio::awaitable<core::ResultOf<std::shared_ptr<HostRuntime>, core::ErrorChain>> initialize_runtime(
    std::optional<HostConfig> config) {
  HostConfig effective = config ? std::move(*config) : HostConfig{};
  // The key itself is not kept yet: nothing encrypts with it so far.
  if (auto key = load_master_key(effective); !key) {
    co_return core::fail(core::ErrorChain(fmt::format("Master key error: {}", key.error().to_string())));
  }
  auto runtime = std::make_shared<HostRuntime>(std::move(effective));
  runtime->ready.store(true);
  KYR_LOG_INFO(kTarget, "Runtime initialization complete");
  co_return runtime;
}

asio::awaitable<HostResult<void>> shutdown_gracefully(std::shared_ptr<HostRuntime> runtime,
                                                      std::chrono::steady_clock::duration deadline) {
  if (runtime->is_shutdown.exchange(true)) co_return core::fail(HostError::already_shutdown());
  KYR_LOG_INFO(kTarget, "Initiating graceful shutdown of KYR runtime");

  // The ordered shutdown runs as a task of its own so that it can be abandoned at the
  // point it has come to, even if it does not react to cancellation.
  const auto ex = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<std::optional<HostResult<void>>>();
  // Not a coroutine itself: the coroutine takes its arguments by value into its frame.
  auto body = [runtime, outcome](core::CancellationToken) { return run_shutdown(runtime, outcome); };
  auto task = core::spawn_task(ex, "shutdown_runtime", std::move(body));
  auto joined = co_await task.wait_for(deadline);
  if (joined || joined.error().kind != core::JoinError::Kind::TimedOut) {
    HostResult<void> result = joined && *outcome ? std::move(**outcome)
                                                 : HostResult<void>(core::fail(HostError::operation_failed(
                                                       joined ? "shutdown ended without a result"
                                                              : joined.error().to_string())));
    if (result) {
      KYR_LOG_INFO(kTarget, "Runtime shutdown completed successfully");
    } else {
      KYR_LOG_ERROR(kTarget, fmt::format("Runtime shutdown encountered errors: {}", result.error().to_string()));
    }
    co_return result;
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
