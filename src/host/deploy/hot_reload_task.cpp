/*
 * Keeps a loaded module in step with its directory. start_hot_reload reads kyr.tarn, watches the
 * files it names and spawns hot_reload_task, which owns the watcher and loops: poll, gather paths
 * in `pending`, sit out the cool-down, reload, then drain what was queued meanwhile. The time of
 * the last successful reload is shared through the host, so one directory's reload holds back
 * another's. The host's token and task tables use the same path key; stop_hot_reload_tasks cancels
 * through the first, then waits on the second.
 */
#include "host/deploy/hot_reload_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "core/async/race.hpp"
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
  if (token.is_cancelled()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  // Index 0 is the first operand, the token; a timer that runs out gives index 1.
  auto woke = co_await core::race(token.cancelled(), timer.async_wait(asio::use_awaitable));
  co_return woke.index() == 0;
}

// The idle wait: the token, the idle period, or the watcher's next batch (which cancels
// the timer through the task's strand), whichever comes first. True when cancelled.
asio::awaitable<bool> idle_wait(const core::CancellationToken& token, asio::steady_timer& timer,
                                std::chrono::nanoseconds period) {
  if (token.is_cancelled()) co_return true;
  timer.expires_after(period);
  // The watcher's callback cancels this timer, which completes the wait with an aborted error
  // code. as_tuple hands that code back as a value, where plain use_awaitable would throw it out
  // of the task. An early wake therefore looks like a full period, and the caller simply polls
  // again.
  auto woke = co_await core::race(token.cancelled(), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return woke.index() == 0;
}

// A file whose inode changed (written, renamed into place, removed) at or after `since`.
// ctime, not mtime: a copy that keeps its modification time still counts.
bool changed_since(const fs::path& path, std::chrono::system_clock::time_point since) {
  struct ::stat st {};
  // A path that cannot be stat'ed counts as changed, so a file removed during a reload leads to
  // another one. Links are followed: the target's times decide.
  if (::stat(path.c_str(), &st) != 0) return true;
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  return changed >= since;
}

// Keeps the order of first sight and drops repeats, so ten saves of one file make one entry.
void add_pending(std::vector<fs::path>& pending, const fs::path& path) {
  if (std::ranges::find(pending, path) == pending.end()) pending.push_back(path);
}

// Polls until nothing is queued or an error comes. Paths changed since `since` were
// possibly not seen by the reload and are kept in `pending`; the others were. Returns
// the numbers of paths dropped and kept.
std::pair<std::size_t, std::size_t> drain(FileWatcher& watcher, std::string_view each_line,
                                          std::chrono::system_clock::time_point since, std::vector<fs::path>& pending) {
  std::size_t dropped = 0;
  std::size_t kept = 0;
  while (true) {
    // Three results are possible: none, an error or a list of paths. The first two end the loop;
    // an empty list does not, since more may be queued behind it.
    auto polled = watcher.poll_changes();
    if (!polled || !*polled) break;
    KYR_LOG_DEBUG(kTarget, fmt::format(fmt::runtime(each_line), (*polled)->size()));
    for (const auto& path : **polled) {
      if (changed_since(path, since)) {
        // Counts reports, not distinct files: a path released twice adds 2 here but one entry to
        // `pending`.
        ++kept;
        add_pending(pending, path);
      } else {
        ++dropped;
      }
    }
  }
  return {dropped, kept};
}

// File times come from the kernel's coarse clock, which may lag the wall clock by a tick.
constexpr auto kCoarseClockMargin = std::chrono::milliseconds(20);

// Holds at the maximum instead of overflowing the signed count: 400 ms gives 800 ms, anything
// above half the range gives nanoseconds::max().
std::chrono::nanoseconds doubled(std::chrono::nanoseconds d) {
  if (d.count() > std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 2) return std::chrono::nanoseconds::max();
  return d * 2;
}

}  // namespace

// Owns the watcher, so the watching ends with the task. `errors` and `pending` carry over from
// pass to pass: each `continue` returns to the cancellation check and a fresh poll with `pending`
// intact, so a deferred change is not forgotten.
asio::awaitable<void> hot_reload_task(FileWatcher watcher, std::chrono::nanoseconds debounce, fs::path directory,
                                      std::shared_ptr<HostRuntime> host, std::shared_ptr<LastDevReload> last_reload,
                                      core::CancellationToken token, HotReloadTimings timings) {
  const std::string shown = directory.string();
  KYR_LOG_INFO(kTarget, fmt::format("Hot-reload background task started for: {}", shown));
  const auto stopping_line = fmt::format("Hot-reload task stopping for {} (cancellation requested)", shown);
  std::uint32_t errors = 0;
  // Changes seen and not yet reloaded: deferred by the cool-down or made during a reload.
  std::vector<fs::path> pending;
  const auto executor = co_await asio::this_coro::executor;
  auto idle_timer = std::make_shared<asio::steady_timer>(executor);
  // The idle wait ends as soon as a batch is queued, not at the next 100 ms tick.
  watcher.set_batch_callback([executor, weak = std::weak_ptr<asio::steady_timer>(idle_timer)] {
    // The callback runs on the release thread and a timer must not be used from two threads at
    // once, so the cancel is posted to the task's executor. The weak pointer makes a cancel still
    // queued after the task's end do nothing. A cancel while nobody waits has no effect; the idle
    // period then bounds the delay.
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
    // With changes pending, an empty queue does not idle: control falls through to the cool-down
    // check and the reload.
    if (!polled && pending.empty()) {
      const bool cancelled = co_await idle_wait(token, *idle_timer, timings.idle_poll);
      if (cancelled) {
        KYR_LOG_INFO(kTarget, stopping_line);
        break;
      }
      continue;
    }
    if (polled && !*polled) {
      // Reset only by a batch of events, even an empty one. An idle poll between two errors leaves
      // the count, so they still rank as consecutive.
      ++errors;
      KYR_LOG_ERROR(kTarget, fmt::format("File watcher error (attempt {}/{}): {}", errors, timings.max_watcher_errors,
                                         polled->error().to_string()));
      if (errors >= timings.max_watcher_errors) {
        KYR_LOG_ERROR(kTarget, fmt::format("Too many consecutive watcher errors, stopping hot-reload for: {}", shown));
        break;
      }
      // Doubles with each error: 2, 4, 8 and 16 seconds after the first four. With the default
      // limit of five, the fifth ends the task above without a wait.
      const std::uint64_t delay = std::uint64_t{1} << errors;
      KYR_LOG_WARN(kTarget, fmt::format("Retrying in {} seconds...", delay));
      const bool cancelled = co_await cancelled_within(token, std::chrono::seconds(delay));
      if (cancelled) {
        KYR_LOG_INFO(kTarget, stopping_line);
        break;
      }
      continue;
    }
    if (polled) {
      errors = 0;
      for (const auto& path : **polled) add_pending(pending, path);
      if (pending.empty()) continue;
    }

    // A change within the cool-down waits for its end, taking in what comes meanwhile.
    std::optional<std::chrono::nanoseconds> remaining;
    {
      // The lock lasts for this block only, so the wait below does not keep other directories'
      // tasks from the shared time.
      auto last = co_await last_reload->lock();
      if (*last) {
        const auto now = std::chrono::steady_clock::now();
        // A stored time that is not in the past gives zero elapsed and so the full cool-down. With
        // a cool-down of 3 s and a reload 1.2 s ago, 1.8 s remain; from 3 s on, `remaining` stays
        // empty and the reload goes ahead.
        const auto elapsed = now > **last ? now - **last : std::chrono::steady_clock::duration::zero();
        if (elapsed < timings.cooldown) remaining = timings.cooldown - elapsed;
      }
    }
    if (remaining) {
      KYR_LOG_DEBUG(kTarget, fmt::format("Deferring file change events to the end of the global cooldown ({:.1f}s "
                                         "remaining)",
                                         std::chrono::duration<double>(*remaining).count()));
      if (co_await cancelled_within(token, *remaining)) {
        KYR_LOG_INFO(kTarget, stopping_line);
        break;
      }
      // Goes round again instead of straight to the reload: the next poll takes in a queued batch,
      // and the cool-down is checked anew because another directory may have reloaded during the
      // wait.
      continue;
    }
    // Leaves `pending` empty, so the drains below fill it only with work for the next reload. A
    // failed reload does not put its batch back; a further change is needed to try again.
    std::vector<fs::path> batch = std::exchange(pending, {});

    KYR_LOG_INFO(kTarget, fmt::format("Detected {} file change(s), triggering automatic reload", batch.size()));
    for (const auto& path : batch) KYR_LOG_INFO(kTarget, fmt::format("  Changed: {}", shown_relative(path, directory)));

    // What changes from here on may be missed by the reload's reads: the file times are
    // from a coarse clock, hence the margin.
    const auto began = std::chrono::system_clock::now() - kCoarseClockMargin;
    auto reloaded = co_await reload_module_from_directory(host, directory);
    if (reloaded) {
      // A failure leaves the shared time alone and so starts no cool-down. The time is taken
      // before the lock is awaited, so a wait for the lock does not lengthen the cool-down.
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

    // This pass takes what is already queued, the wait lets changes still being debounced come
    // out, and the second pass takes those. Without the wait they would surface at the top of the
    // loop and reload files that were just read. A debounce of 200 ms waits 400 ms.
    auto counts = drain(watcher, "Drained {} pending file change event(s) after reload", began, pending);
    const auto wait = doubled(debounce);
    KYR_LOG_DEBUG(kTarget, fmt::format("Waiting {}ms for debouncer to deliver in-flight events",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    const bool cancelled = co_await cancelled_within(token, wait);
    if (cancelled) {
      KYR_LOG_INFO(kTarget, stopping_line);
      break;
    }
    const auto late = drain(watcher, "Drained {} post-cooldown event(s) (likely from manifest read)", began, pending);
    const auto dropped = counts.first + late.first;
    const auto kept = counts.second + late.second;
    if (dropped > 0) KYR_LOG_INFO(kTarget, fmt::format("Drained {} total pending event(s) to prevent reload loop", dropped));
    if (kept > 0) KYR_LOG_INFO(kTarget, fmt::format("Deferred {} file change(s) made during the reload", kept));
  }
  watcher.set_batch_callback({});
  KYR_LOG_INFO(kTarget, fmt::format("Hot-reload background task stopped for: {}", shown));
}

// Each failure return comes before the token and the task are recorded, so a failed start leaves
// neither behind and its watcher is destroyed on return. The module's entry in
// `module_directories` is made earlier and stays.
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
  // The configured value is capped at 2^40 ms before the conversion. That is about 1.1e18 ns,
  // which fits the signed 64-bit count (about 9.2e18) even when doubled; a much larger value would
  // overflow in the cast.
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
    // May run once only, as it empties the shared optional. The members move into the coroutine's
    // own parameters before `a` goes out of scope, so the returned awaitable does not refer to it.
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
    // Neither a timeout nor a failed task is passed on to the caller; both end in a log line, and
    // the shutdown goes on to the next task.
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
    // All tokens are cancelled before the first task is awaited, so the tasks wind down side by
    // side and a later one has the earlier waits as extra time. With both tables emptied, a second
    // call finds nothing to do.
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
    // Taking the entry out first leaves `detach_rest` with just the tasks whose turn has not come.
    // Three tasks that all overrun their 500 ms hold the caller for about 1.5 s.
    auto node = tasks.extract(tasks.begin());
    KYR_LOG_DEBUG(kTarget, fmt::format("Waiting for hot-reload task to finish: {}", node.key()));
    auto waiting = wait_for_reload_task(std::move(node.mapped()), node.key());
    co_await std::move(waiting);
  }
}

}  // namespace kyr::host
