#pragma once
// The blocking pool: threads for work that blocks (SQLite statements, file extraction,
// foreign calls), so that run-time workers never wait on it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/async/async_error.hpp"
#include "core/common/result.hpp"
#include "core/async/wait_list.hpp"

namespace kyr::core {

inline constexpr std::size_t kDefaultMaxBlockingThreads = 512;

// Threads are started on demand, one whenever a job arrives and every thread is busy, up
// to `max_threads`; beyond that jobs queue. Started threads stay until shutdown.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxBlockingThreads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `job`. Fails with ShuttingDown after shutdown() began, or with ThreadSpawn
  // when no thread runs and none could be started; the job is then destroyed unrun.
  ResultOf<void, RuntimeError> submit(Job job);

  // Lets every queued job run to its end, then ends the threads; later submissions are
  // refused. Must not be called from a pool thread. With `bound`, waits at most that
  // long: threads whose job is still running then are left behind (detached; they end
  // when their job does) and their number is returned. Without, waits for every job and
  // returns 0.
  std::size_t shutdown(std::optional<std::chrono::milliseconds> bound = std::nullopt);

  [[nodiscard]] std::size_t max_threads() const { return max_threads_; }
  [[nodiscard]] std::size_t thread_count() const;
  // True on one of this pool's threads.
  [[nodiscard]] bool running_in_this_thread() const;

 private:
  // Shared with the threads, so that one left behind by a bounded shutdown still finds
  // it when its job ends, whenever the pool itself goes.
  struct State {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable thread_ended;
    std::deque<Job> queue;
    std::size_t idle = 0;   // threads not running a job, including ones still starting
    std::size_t alive = 0;  // threads started and not yet ended
    bool stopping = false;
  };

  static void worker(const std::shared_ptr<State>& state);

  const std::size_t max_threads_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::thread> threads_;  // guarded by state_->mutex
};

// A pool for services that read files without a run time at hand. Never destroyed, so
// a job still running at exit cannot find it gone.
BlockingPool& shared_blocking_pool();

namespace detail {

template <class R>
struct BlockingCall {
  std::mutex mutex;
  ParkList waiters;
  std::optional<ResultOf<R, JoinError>> result;

  void abandon(Parked& p, ParkList& list) { list.abandon(p); }

  void finish(ResultOf<R, JoinError> r) {
    std::lock_guard lock(mutex);
    if (result) return;
    result.emplace(std::move(r));
    waiters.signal_all();
  }
};

// `fn()`, with an exception escaping it as JoinError Panicked.
template <class R, class F>
ResultOf<R, JoinError> call_caught(F& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (...) {
    return fail(JoinError::from_exception({}, std::current_exception()));
  }
}

// The worker's side of one blocking call. A job destroyed without running (the pool
// shut down first) finishes the call as aborted, so the caller never waits forever.
// `Call` is any record with `finish(ResultOf<R, JoinError>)`.
template <class R, class F, class Call = BlockingCall<R>>
struct BlockingJob {
  std::shared_ptr<Call> call;
  F fn;

  BlockingJob(std::shared_ptr<Call> c, F f) : call(std::move(c)), fn(std::move(f)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (call) call->finish(fail(JoinError::aborted({})));
  }

  void operator()() {
    auto target = std::move(call);
    target->finish(call_caught<R>(fn));
  }
};

}  // namespace detail

// A job started on the pool now and awaited later, so that a caller can do other work
// while it runs (start-up steps that do not depend on each other). Awaiting `get()` more
// than once is a fault; a future never awaited lets the job run and drops its result.
template <class R>
class BlockingFuture {
 public:
  explicit BlockingFuture(std::shared_ptr<detail::BlockingCall<R>> call) : call_(std::move(call)) {}

  // Resumes on the awaiting coroutine's own executor with the job's result.
  boost::asio::awaitable<ResultOf<R, JoinError>> get() {
    auto call = std::move(call_);
    co_await detail::park_unless(call, &detail::BlockingCall<R>::waiters,
                                 [](detail::BlockingCall<R>& c) { return c.result.has_value(); });
    std::lock_guard lock(call->mutex);
    co_return std::move(*call->result);
  }

 private:
  std::shared_ptr<detail::BlockingCall<R>> call_;
};

template <class F, class R = std::invoke_result_t<F&>>
BlockingFuture<R> start_blocking(BlockingPool& pool, F fn) {
  auto call = std::make_shared<detail::BlockingCall<R>>();
  // On failure the job was destroyed unrun and has already finished the call.
  (void)pool.submit(detail::BlockingJob<R, F>(call, std::move(fn)));
  return BlockingFuture<R>(std::move(call));
}

// Runs `fn` on a pool thread and resumes the awaiting coroutine on its own executor with
// fn's result. An exception escaping fn becomes JoinError Panicked; a job the pool never
// ran, JoinError Aborted. Cancelling the awaiting coroutine stops the wait, not the job:
// the job still runs to its end and its result is dropped.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<ResultOf<R, JoinError>> run_blocking(BlockingPool& pool, F fn) {
  auto future = start_blocking(pool, std::move(fn));
  co_return co_await future.get();
}

// The same with `fn(args...)`. Prefer it to a capturing lambda written inside the
// co_await expression: g++ 12 destroys a closure (or any aggregate) temporary of a
// co_await expression twice. A lambda bound to a named variable first is fine too.
template <class F, class... Args>
  requires(sizeof...(Args) > 0)
boost::asio::awaitable<ResultOf<std::invoke_result_t<F&, Args&&...>, JoinError>> run_blocking(BlockingPool& pool, F fn,
                                                                                             Args... args) {
  auto bound = [fn = std::move(fn), ... args = std::move(args)]() mutable { return std::invoke(fn, std::move(args)...); };
  return run_blocking(pool, std::move(bound));
}

}  // namespace kyr::core
