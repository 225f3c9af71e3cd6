#pragma once
// The multi-thread run time: one io_context run by up to `worker_threads` threads, plus
// the blocking pool; and the helpers that start coroutines on it.
//
// One worker runs the io_context at all times; the others are spares that join it only
// while work waits to be run. Asio's scheduler, with two threads in it, hands epoll to an
// idle thread on every event it takes, a futex wake and a context switch each, which cost
// more than the event itself; with short handlers two busy threads in it answer fewer
// requests than one. A watchdog posts a probe now and then: a spare joins when a probe
// has waited `kSpareAfter` while no running worker started a handler (one is stuck in a
// long handler, or blocked), or `kBusyAfter` behind handlers of `kLongHandler` or more
// (such as ciphers over large messages, which then run side by side); one more each time
// that happens again. A spare leaves once probes run within half of `kBusyAfter` again.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async/async_error.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/common/result.hpp"

namespace kyr::core {

struct RuntimeOptions {
  // Most threads running the io_context at once; 0 means one per CPU.
  std::size_t worker_threads = 0;
  // Upper bound of the blocking pool's threads, started on demand.
  std::size_t max_blocking_threads = kDefaultMaxBlockingThreads;
  // How long join() waits for blocking jobs still running; a job stuck past it (a read
  // that never returns) is left behind rather than keep the process from exiting.
  std::chrono::milliseconds blocking_shutdown_timeout{10'000};
};

// Lifecycle: construct, start(), ... stop(), join(). The destructor stops and joins.
// Coroutines run directly on executor() may resume on any worker; one that must not run
// in parallel with itself across `||` branches or be aborted from outside belongs on a
// strand (background tasks get one, see task.hpp). An exception escaping a handler is
// logged, written to standard error, and ends the process by abort.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Starts the workers. Fails when the operating system refuses a thread; the threads
  // already started are stopped again.
  ResultOf<void, RuntimeError> start();
  // Makes the workers leave as soon as their current handler returns. Suspended
  // coroutines are destroyed with the io_context. Safe from any thread, also a worker.
  void stop();
  // Waits for the workers, then for the blocking pool's jobs, these at most
  // `blocking_shutdown_timeout` (a warning names the jobs left behind). Not from a worker.
  void join();

  [[nodiscard]] boost::asio::any_io_executor executor() { return io_.get_executor(); }
  [[nodiscard]] boost::asio::io_context& context() { return io_; }
  [[nodiscard]] BlockingPool& blocking_pool() { return blocking_; }
  [[nodiscard]] std::size_t worker_count() const { return worker_count_; }
  // Spares running the io_context beside the first worker right now.
  [[nodiscard]] std::size_t active_spares() const { return active_spares_.load(std::memory_order_relaxed); }

  // How long a probe may wait before a spare joins: with no handler started, and with
  // handlers starting that took at least kLongHandler each on average. Shorter ones
  // (a fan-out's thousand resumptions) run faster on one thread however long they queue.
  static constexpr std::chrono::microseconds kSpareAfter{2000};
  static constexpr std::chrono::microseconds kBusyAfter{5000};
  static constexpr std::chrono::microseconds kLongHandler{20};
  // How long the first worker polls for work before it sleeps.
  static constexpr std::chrono::microseconds kIdlePoll{30};
  // True on one of this run time's workers.
  [[nodiscard]] bool running_in_this_thread() const { return io_.get_executor().running_in_this_thread(); }

 private:
  void run_worker();
  // Spare `index` (1-based): parked until the watchdog wants at least `index` spares.
  void run_spare(std::size_t index);
  void watch();
  // Handlers started by the first `threads` threads (the first worker, then the spares).
  [[nodiscard]] std::uint64_t progress_of(std::size_t threads) const;
  // Those of the first worker and the spares now running.
  [[nodiscard]] std::uint64_t progress_of_active() const;
  // Runs a worker's loop; an exception escaping a handler ends the process.
  void guarded(const std::function<void()>& body);

  const std::size_t worker_count_;
  const std::chrono::milliseconds blocking_shutdown_timeout_;
  // Declared first so it is destroyed last: the pool's jobs may still post to it.
  mutable boost::asio::io_context io_;
  BlockingPool blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::thread watchdog_;

  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  std::condition_variable spare_wake_;
  bool stopping_ = false;
  bool probe_ran_ = false;
  std::atomic<std::size_t> active_spares_{0};
  struct alignas(64) Progress {
    std::atomic<std::uint64_t> handlers{0};
  };
  std::vector<Progress> progress_;
};

template <class F, class... Args>
auto run_blocking(Runtime& runtime, F fn, Args... args) {
  return run_blocking(runtime.blocking_pool(), std::move(fn), std::move(args)...);
}

// Called with the task's name and the text of the exception that escaped it.
using SpawnErrorHook = std::function<void(std::string_view name, std::string_view what)>;

// Starts `work` on `ex` and lets it run on its own. An exception escaping it goes to
// `on_error`, or without one to the log hook (see async_log.hpp) at error level.
// Prefer spawn_task (task.hpp) for anything that must be stopped at shutdown.
void spawn_detached(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<void> work,
                    SpawnErrorHook on_error = {});

// Starts `work` on `ex`; the future gets its value or exception. For tests and main.
template <class T>
std::future<T> spawn_future(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(ex, std::move(work), boost::asio::use_future);
}

// Runs `work` on the runtime and blocks the calling thread until it ends, returning its
// value or rethrowing its exception. For tests and main; never from a worker, which
// could be the one thread able to make progress.
template <class T>
T block_on(Runtime& runtime, boost::asio::awaitable<T> work) {
  assert(!runtime.running_in_this_thread());
  return spawn_future(runtime.executor(), std::move(work)).get();
}

}  // namespace kyr::core
