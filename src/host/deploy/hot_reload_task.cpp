#include "host/deploy/hot_reload_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <limits>

#include "core/log/log.hpp"
#include "core/tarn/manifest_validation.hpp"
#include "host/deploy/deploy_support.hpp"
#include "host/deploy/directory_load.hpp"
#include "host/deploy/module_reload.hpp"

namespace kyr::host {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kyr_host";

// True when the token was cancelled before the delay ran out.
asio::awaitable<bool> cancelled_within(const core::CancellationToken& token, std::chrono::nanoseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  auto woke = co_await (token.cancelled() || timer.async_wait(asio::use_awaitable));
  co_return woke.index() == 0;
}

// The idle wait: the token, the idle period, or the watcher's next batch (which cancels
// the timer through the task's strand), whichever comes first. True when cancelled.
asio::awaitable<bool> idle_wait(const core::CancellationToken& token, asio::steady_timer& timer,
                                std::chrono::nanoseconds period) {
  using namespace asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return true;
  timer.expires_after(period);
  auto woke = co_await (token.cancelled() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return woke.index() == 0;
}

// Polls until nothing is queued or an error comes; returns the number of paths.
std::size_t drain(FileWatcher& watcher, std::string_view each_line) {
  std::size_t total = 0;
  while (true) {
    auto polled = watcher.poll_changes();
    if (!polled || !*polled) break;
    total += (*polled)->size();
    KYR_LOG_DEBUG(kTarget, fmt::format(fmt::runtime(each_line), (*polled)->size()));
  }
  return total;
}

std::chrono::nanoseconds doubled(std::chrono::nanoseconds d) {
  if (d.count() > std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 2) return std::chrono::nanoseconds::max();
  return d * 2;
}

}  // namespace

asio::awaitable<void> hot_reload_task(FileWatcher watcher, std::chrono::nanoseconds debounce, fs::path directory,
                                      std::shared_ptr<HostRuntime> host, std::shared_ptr<LastDevReload> last_reload,
                                      core::CancellationToken token, HotReloadTimings timings) {
  const std::string shown = directory.string();
  KYR_LOG_INFO(kTarget, fmt::format("Hot-reload background task started for: {}", shown));
  const auto stopping_line = fmt::format("Hot-reload task stopping for {} (cancellation requested)", shown);
  std::uint32_t errors = 0;
  const auto executor = co_await asio::this_coro::executor;
  auto idle_timer = std::make_shared<asio::steady_timer>(executor);
  // The idle wait ends as soon as a batch is queued, not at the next 100 ms tick.
  watcher.set_batch_callback([executor, weak = std::weak_ptr<asio::steady_timer>(idle_timer)] {
    asio::post(executor, [weak] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  });
  while (true) {
    if (token.is_cancelled()) {
      KYR_LOG_INFO(kTarget, stopping_line);
      break;
    }
    auto polled = watcher.poll_changes();
    if (!polled) {
      const bool cancelled = co_await idle_wait(token, *idle_timer, timings.idle_poll);
      if (cancelled) {
        KYR_LOG_INFO(kTarget, stopping_line);
        break;
      }
      continue;
    }
    if (!*polled) {
      ++errors;
      KYR_LOG_ERROR(kTarget, fmt::format("File watcher error (attempt {}/{}): {}", errors, timings.max_watcher_errors,
                                         polled->error().to_string()));
      if (errors >= timings.max_watcher_errors) {
        KYR_LOG_ERROR(kTarget, fmt::format("Too many consecutive watcher errors, stopping hot-reload for: {}", shown));
        break;
      }
      const std::uint64_t delay = std::uint64_t{1} << errors;
      KYR_LOG_WARN(kTarget, fmt::format("Retrying in {} seconds...", delay));
      const bool cancelled = co_await cancelled_within(token, std::chrono::seconds(delay));
      if (cancelled) {
        KYR_LOG_INFO(kTarget, stopping_line);
        break;
      }
      continue;
    }
    errors = 0;
    std::vector<fs::path> batch = std::move(**polled);
    if (batch.empty()) continue;

    bool within_cooldown = false;
    {
      auto last = co_await last_reload->lock();
      if (*last) {
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = now > **last ? now - **last : std::chrono::steady_clock::duration::zero();
        if (elapsed < timings.cooldown) {
          within_cooldown = true;
          const double remaining = std::chrono::duration<double>(timings.cooldown - elapsed).count();
          KYR_LOG_DEBUG(kTarget,
                        fmt::format("Skipping file change events - within global cooldown ({:.1f}s remaining)",
                                    remaining));
        }
      }
    }
    if (within_cooldown) continue;

    KYR_LOG_INFO(kTarget, fmt::format("Detected {} file change(s), triggering automatic reload", batch.size()));
    for (const auto& path : batch) KYR_LOG_INFO(kTarget, fmt::format("  Changed: {}", shown_relative(path, directory)));

    auto reloaded = co_await reload_module_from_directory(host, directory);
    if (reloaded) {
      const auto now = std::chrono::steady_clock::now();
      {
        auto last = co_await last_reload->lock();
        *last = now;
      }
      KYR_LOG_INFO(kTarget, "✅ Automatic reload completed successfully");
    } else {
      KYR_LOG_ERROR(kTarget, fmt::format("❌ Automatic reload failed: {}", reloaded.error().to_string()));
      KYR_LOG_ERROR(kTarget, "   File watcher continues - fix the error and save again");
    }

    const auto first = drain(watcher, "Drained {} pending file change event(s) after reload");
    if (first > 0) KYR_LOG_INFO(kTarget, fmt::format("Drained {} total pending event(s) to prevent reload loop", first));
    const auto wait = doubled(debounce);
    KYR_LOG_DEBUG(kTarget, fmt::format("Waiting {}ms for debouncer to deliver in-flight events",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    const bool cancelled = co_await cancelled_within(token, wait);
    if (cancelled) {
      KYR_LOG_INFO(kTarget, stopping_line);
      break;
    }
    const auto second = drain(watcher, "Drained {} post-cooldown event(s) (likely from manifest read)");
    if (second > 0) {
      KYR_LOG_INFO(kTarget, fmt::format("Drained {} event(s) after cooldown period to prevent reload loop", second));
    }
  }
  watcher.set_batch_callback({});
  KYR_LOG_INFO(kTarget, fmt::format("Hot-reload background task stopped for: {}", shown));
}

asio::awaitable<HostResult<void>> start_hot_reload(std::shared_ptr<HostRuntime> host, fs::path directory,
                                                   core::ModuleId registered, HotReloadTimings timings) {
  auto text = co_await read_text_file(*host, directory / "kyr.tarn");
  if (!text) co_return core::fail(HostError::module_load_error(fmt::format("Failed to read manifest: {}", text.error())));
  auto manifest = core::tarn::validate_tarn_manifest(*text);
  if (!manifest) {
    co_return core::fail(
        HostError::module_load_error(fmt::format("Invalid manifest: {}", manifest.error().to_string())));
  }
  {
    auto table = co_await host->module_directories->lock();
    table->insert_or_assign(registered, directory);
  }
  // The manifest may have changed since the load: its paths are checked again, so that
  // nothing outside the directory is watched.
  if (auto paths = check_manifest_paths(directory, *manifest); !paths) co_return core::fail(std::move(paths.error()));
  const auto watch_set = build_watch_set(directory, *manifest);
  KYR_LOG_INFO(kTarget, fmt::format("Watching {} files from kyr.tarn:", watch_set.size()));
  for (const auto& path : watch_set) KYR_LOG_INFO(kTarget, fmt::format("  • {}", shown_relative(path, directory)));
  const std::uint64_t debounce_ms = host->config().dev_mode.debounce_ms;
  KYR_LOG_INFO(kTarget, fmt::format("Using debounce duration: {}ms", debounce_ms));
  const auto debounce = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::milliseconds(std::min<std::uint64_t>(debounce_ms, std::uint64_t{1} << 40)));
  auto watcher = FileWatcher::create(debounce);
  if (!watcher) {
    co_return core::fail(
        HostError::operation_failed(fmt::format("Failed to create watcher: {}", watcher.error().to_string())));
  }
  for (const auto& path : watch_set) {
    if (auto watched = watcher->watch(path); !watched) {
      co_return core::fail(HostError::operation_failed(
          fmt::format("Failed to watch {}: {}", path.string(), watched.error().to_string())));
    }
  }
  const auto key = reload_path_key(directory);
  core::CancellationToken token;
  {
    auto tokens = co_await host->hot_reload_cancellations->lock();
    tokens->insert_or_assign(key, token);
  }
  const auto executor = co_await asio::this_coro::executor;
  // The arguments move into the task's frame when it starts, so the callable the task
  // record keeps holds no handle of the host (the host holds the task's handle).
  struct Args {
    FileWatcher watcher;
    std::chrono::nanoseconds debounce;
    fs::path directory;
    std::shared_ptr<HostRuntime> host;
    std::shared_ptr<LastDevReload> last_reload;
    HotReloadTimings timings;
  };
  auto args = std::make_shared<std::optional<Args>>(
      Args{std::move(*watcher), debounce, directory, host, host->last_dev_reload, timings});
  auto body = [args](core::CancellationToken t) {
    Args a = std::move(**args);
    args->reset();
    return hot_reload_task(std::move(a.watcher), a.debounce, std::move(a.directory), std::move(a.host),
                           std::move(a.last_reload), std::move(t), a.timings);
  };
  auto task = core::spawn_task(executor, fmt::format("hot_reload:{}", key), token, std::move(body));
  {
    auto tasks = co_await host->hot_reload_tasks->lock();
    auto it = tasks->find(key);
    if (it != tasks->end()) {
      it->second.detach();
      it->second = std::move(task);
    } else {
      tasks->emplace(key, std::move(task));
    }
  }
  KYR_LOG_INFO(kTarget, "Hot-reload active: file changes will trigger automatic reload");
  co_return HostResult<void>{};
}

asio::awaitable<void> wait_for_reload_task(core::TaskHandle task, std::string shown) {
  auto joined = co_await task.wait_for(std::chrono::milliseconds(500));
  if (joined) {
    KYR_LOG_DEBUG(kTarget, fmt::format("Hot-reload task stopped cleanly for: {}", shown));
  } else if (joined.error().kind == core::JoinError::Kind::TimedOut) {
    KYR_LOG_WARN(kTarget, fmt::format("Hot-reload task did not stop within 500ms for: {}", shown));
  } else {
    KYR_LOG_WARN(kTarget, fmt::format("Hot-reload task panicked for {}: {}", shown, joined.error().to_string()));
  }
}

asio::awaitable<void> stop_hot_reload_tasks(std::shared_ptr<HostRuntime> host) {
  co_await stop_hot_reload_tasks(host->hot_reload_cancellations, host->hot_reload_tasks);
}

asio::awaitable<void> stop_hot_reload_tasks(std::shared_ptr<HotReloadCancellations> cancellations,
                                            std::shared_ptr<HotReloadTasks> table) {
  {
    auto tokens = co_await cancellations->lock();
    if (!tokens->empty()) {
      KYR_LOG_DEBUG(kTarget, fmt::format("Signaling {} hot-reload task(s) to stop", tokens->size()));
    }
    for (auto& entry : *tokens) {
      KYR_LOG_DEBUG(kTarget, fmt::format("Signaling hot-reload task to stop for: {}", entry.first));
      entry.second.cancel();
    }
    tokens->clear();
  }
  std::map<std::string, core::TaskHandle> tasks;
  {
    auto held = co_await table->lock();
    tasks.swap(*held);
  }
  // Abandoned midway (the shutdown's deadline), the tasks not yet awaited run on.
  struct DetachRest {
    std::map<std::string, core::TaskHandle>& rest;
    ~DetachRest() {
      for (auto& entry : rest) entry.second.detach();
    }
  } detach_rest{tasks};
  while (!tasks.empty()) {
    auto node = tasks.extract(tasks.begin());
    KYR_LOG_DEBUG(kTarget, fmt::format("Waiting for hot-reload task to finish: {}", node.key()));
    auto waiting = wait_for_reload_task(std::move(node.mapped()), node.key());
    co_await std::move(waiting);
  }
}

}  // namespace kyr::host
