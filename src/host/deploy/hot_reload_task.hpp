#pragma once
// The development reload: the per-directory background task that polls the directory's
// watcher and reloads the module after a change, its start by the deployment, and its
// stop at host shutdown.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/async/cancellation.hpp"
#include "core/async/task.hpp"
#include "core/tarn/manifest.hpp"
#include "core/types/module_id.hpp"
#include "host/deploy/file_watcher.hpp"
#include "host/host_error.hpp"
#include "host/host_runtime.hpp"

namespace kyr::host {

// Timings of the task; the defaults are the host's.
struct HotReloadTimings {
  std::chrono::milliseconds idle_poll{100};
  std::chrono::milliseconds cooldown = std::chrono::seconds(3);
  std::uint32_t max_watcher_errors = 5;
};

// Polls until `token` is cancelled or five watcher errors come in a row. A batch of
// changes reloads the module; while any directory reloaded successfully less than the
// cool-down ago, it waits for the cool-down's end, gathering later batches, and reloads
// once. After a reload the queued events are drained, around a wait of twice the
// debounce duration: a path whose file changed after the reload began is kept for the
// next reload, the others were seen by it. Cancellation is seen at the top of the loop
// and in each of its waits.
boost::asio::awaitable<void> hot_reload_task(FileWatcher watcher, std::chrono::nanoseconds debounce,
                                             std::filesystem::path directory, std::shared_ptr<HostRuntime> host,
                                             std::shared_ptr<LastDevReload> last_reload, core::CancellationToken token,
                                             HotReloadTimings timings = {});

// Records `registered` as the directory's module, sets up its watcher and starts its
// reload task (replacing an earlier token and task of the same directory, which is left
// running). `manifest` is kyr.tarn as read again after the load.
boost::asio::awaitable<HostResult<void>> start_hot_reload(std::shared_ptr<HostRuntime> host,
                                                          std::filesystem::path directory, core::ModuleId registered,
                                                          HotReloadTimings timings = {});

// Waits at most 500 ms for a reload task whose token is cancelled and logs how it ended
// (`shown` names its directory); one that overruns is left running.
boost::asio::awaitable<void> wait_for_reload_task(core::TaskHandle task, std::string shown);

// Host shutdown's part: cancels every reload token, then waits for each reload task in
// turn as above. No table lock is held while a task is awaited, so a reload that needs
// one cannot stall the shutdown; tasks not yet awaited when the caller gives up are left
// running.
boost::asio::awaitable<void> stop_hot_reload_tasks(std::shared_ptr<HostRuntime> host);
boost::asio::awaitable<void> stop_hot_reload_tasks(std::shared_ptr<HotReloadCancellations> tokens,
                                                  std::shared_ptr<HotReloadTasks> tasks);

}  // namespace kyr::host
