#pragma once
// The threads that run guest code. The engine's contexts are single-threaded, so each
// engine thread owns one context for the life of the process, and every instance lives
// on one of them: all its work (instantiation, calls, memory access, destruction) is a
// job on that thread. A guest call that blocks blocks its engine thread, never an
// Asio worker; one that waits for a request's answer lets the thread run its other
// work meanwhile, since the answer may have to come from a guest of the same thread.
// The thread also runs the coroutines that feed its instances their messages, so that
// a message reaches the guest with one thread wake-up, not two.
#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/async/async_error.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/errors/core_error.hpp"
#include "core/async/wait_list.hpp"

struct JSContext;
class JSObject;

namespace kyr::core::runtime::wasm {

struct WasmCompiledModule;

inline constexpr std::string_view kEngineName = "SpiderMonkey";

// When a guest call must end. Deadlines are steady-clock time points.
using Deadline = std::chrono::steady_clock::time_point;
// `timeout` from now, never earlier. Read from the coarse clock: the fine one costs a
// third of an empty guest call on virtual machines, and a bound in milliseconds needs
// no finer grain.
Deadline deadline_after(std::chrono::nanoseconds timeout);

namespace detail {

// One job's result, awaited by a coroutine.
template <class R>
struct EngineCall {
  std::mutex mutex;
  core::detail::ParkList waiters;
  std::optional<ResultOf<R, JoinError>> result;
  std::atomic<bool> done{false};

  void abandon(core::detail::Parked& p, core::detail::ParkList& list) { list.abandon(p); }
  void finish(ResultOf<R, JoinError> r) {
    std::lock_guard lock(mutex);
    if (result) return;
    result.emplace(std::move(r));
    done.store(true, std::memory_order_release);
    waiters.signal_all();
  }
};

// The engine thread's side of one call. What the job captured is released before its
// caller resumes: released later, on the engine thread, it could be the last owner of
// host objects whose run time the caller has already torn down. A job destroyed unrun
// (the thread takes no more work) finishes its call as aborted.
template <class R, class F>
struct EngineJob {
  std::shared_ptr<EngineCall<R>> call;
  std::optional<F> fn;

  EngineJob(std::shared_ptr<EngineCall<R>> c, F f) : call(std::move(c)), fn(std::move(f)) {}
  EngineJob(EngineJob&&) noexcept = default;
  EngineJob& operator=(EngineJob&&) = delete;
  ~EngineJob() {
    fn.reset();
    if (call) call->finish(fail(JoinError::aborted({})));
  }

  void operator()() {
    auto target = std::move(call);
    auto result = core::detail::call_caught<R>(*fn);
    fn.reset();
    target->finish(std::move(result));
  }
};

// Spins for a short while until `done`; false when it is still unset.
bool spin_until(const std::atomic<bool>& done);

// A job run by its own engine thread, with the failures a queued one reports.
template <class R, class F>
ResultOf<R, JoinError> run_here(F fn) {
  // Released on return, before the caller goes on.
  F owned = std::move(fn);
  return core::detail::call_caught<R>(owned);
}

}  // namespace detail

class EngineThread {
 public:
  using Job = std::move_only_function<void()>;

  // Started by engine_threads(); lives until the process ends.
  explicit EngineThread(std::size_t stack_quota_bytes);
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Queues `job`. The thread takes work until the process ends (after stop() the jobs
  // find no context), so this is always true.
  bool submit(Job job);
  // The same for work of `owner` (a module): while code of that owner runs on this
  // thread beneath a wait (serve_until), the job is held back until that code has
  // returned, so that no module is entered again beneath itself. The thread itself as
  // owner holds the job back while any wait is being served.
  bool submit(Job job, const void* owner);
  // Runs handlers on this thread, in the order queued, between jobs. A coroutine
  // started here may call run() on this thread: its job then runs at once.
  [[nodiscard]] boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Runs `fn` on this thread; the awaiting coroutine resumes on its own executor. A
  // short job's result is first awaited by spinning: the thread wake-ups it saves are
  // most of the cost of a short call. An exception escaping fn becomes JoinError
  // Panicked; a job never run, JoinError Aborted. Cancelling the coroutine stops the
  // wait, not the job, so `fn` must own what it uses. Awaited on this thread, `fn`
  // runs at once, and is released before the caller goes on; unless it is work of an
  // `owner` held back (see submit), which is queued and awaited like any other.
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<ResultOf<R, JoinError>> run(F fn, const void* owner = nullptr) {
    const bool here = current() == this;
    if (here && !holds_back(owner)) co_return detail::run_here<R>(std::move(fn));
    auto call = std::make_shared<detail::EngineCall<R>>();
    (void)submit(detail::EngineJob<R, F>(call, std::move(fn)), owner);
    // On this thread the job cannot end while the caller spins.
    if (here || !detail::spin_until(call->done)) {
      auto finished = [](detail::EngineCall<R>& c) { return c.result.has_value(); };
      co_await core::detail::park_unless(call, &detail::EngineCall<R>::waiters, std::move(finished));
    }
    std::lock_guard lock(call->mutex);
    co_return std::move(*call->result);
  }

  // Runs `fn` on this thread and blocks the caller until it returns; nothing when it
  // could not be queued. Not for Asio workers (use run) nor this thread.
  template <class F>
  std::optional<std::invoke_result_t<F&>> run_and_wait(F fn) {
    std::promise<std::invoke_result_t<F&>> promise;
    auto done = promise.get_future();
    auto job = [&fn, &promise] { promise.set_value(fn()); };
    if (!submit(std::move(job))) return std::nullopt;
    return done.get();
  }
  // On this thread only.
  [[nodiscard]] JSContext* context() const { return cx_; }
  [[nodiscard]] JSObject* global() const;
  // The engine's compiled form of `module` on this thread, compiled on first use and
  // kept while the module lives. Null with the engine's exception pending on failure.
  JSObject* compiled_module(const std::shared_ptr<const WasmCompiledModule>& module);
  // The engine thread running the caller; null elsewhere.
  [[nodiscard]] static EngineThread* current();
  // Empty when the context was created; otherwise why not.
  [[nodiscard]] const std::optional<std::string>& start_error() const { return start_error_; }

  // On this thread: limits the stack of the guest code that runs next, kept below what
  // the thread really has so that a large setting cannot overflow it.
  void use_stack_quota(std::size_t bytes);

  // Bounds the guest code about to run on this thread: once `deadline` has passed the
  // running code is interrupted. disarm() says whether that happened. Several calls of
  // one message share one deadline.
  void arm(Deadline deadline);
  bool disarm();
  // On this thread, from the interrupt callback: whether to stop the running code.
  [[nodiscard]] bool interrupt_requested() const;

  // Marks code of `owner` as running on this thread while it lives (see submit).
  class Running {
   public:
    Running(EngineThread& thread, const void* owner);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    EngineThread& thread_;
  };

  // On this thread, from a guest call that waits for something a guest of this very
  // thread may have to produce (a request's answer): runs the thread's other work
  // until `ready_ns` is set (to the steady-clock time in nanoseconds at which the
  // awaited thing came) or `until` has passed. The waiting call's deadline is put
  // aside meanwhile and given back extended by the time its answer waited for the
  // thread, and its stack limit is given back. False when `ready_ns` is still unset.
  bool serve_until(const std::atomic<std::int64_t>& ready_ns, Deadline until);
  // Whether a wait here may serve other work: not beyond a few nested waits, which
  // share the thread's stack.
  [[nodiscard]] bool can_serve() const;
  // From any thread: makes a wait of serve_until look at its flag again.
  void wake();
  // The number of nested waits serve_until may run.
  static constexpr int kMaxServeDepth = 8;
  // Counts the instances living on this thread: only a thread that has some spins for
  // its next job instead of sleeping at once.
  void instance_added() { instances_.fetch_add(1, std::memory_order_relaxed); }
  void instance_removed() { instances_.fetch_sub(1, std::memory_order_relaxed); }
  [[nodiscard]] int instances() const { return instances_.load(std::memory_order_relaxed); }
  // How many jobs this thread found while spinning for them, and how many woke it
  // from its sleep.
  [[nodiscard]] std::uint64_t jobs_found_spinning() const { return found_spinning_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t jobs_woken_for() const { return woken_for_.load(std::memory_order_relaxed); }
  // At process exit: releases the context on its thread and waits for that. Jobs that
  // arrive later find no context and must not touch the engine.
  void stop();

 private:
  void work();
  // Between jobs: spins up to `window` for the next one while a spinning slot is free;
  // whether it ran one.
  bool spin_for_work(std::chrono::nanoseconds window);
  void watchdog(std::stop_token stop);
  // Whether work of `owner` must wait (see submit).
  [[nodiscard]] bool holds_back(const void* owner) const {
    if (owner == nullptr) return false;
    if (owner == this) return serving_ > 0;
    return std::find(running_.begin(), running_.end(), owner) != running_.end();
  }
  // Queues again the held-back work of `owner` that may now run.
  void release_held(const void* owner);
  // Arms the deadline `ns`, in steady-clock nanoseconds.
  void arm_ns(std::int64_t ns);

  // Jobs and handlers, in the order queued. A thread with instances spins for the next
  // before it sleeps, about as long as the gaps between its recent jobs, so that the
  // messages of a busy module do not each pay a wake-up.
  boost::asio::io_context io_{1};
  std::thread thread_;
  std::atomic<int> instances_{0};
  std::atomic<std::uint64_t> found_spinning_{0};
  std::atomic<std::uint64_t> woken_for_{0};

  JSContext* cx_ = nullptr;
  struct Roots;
  Roots* roots_ = nullptr;  // owned by the engine thread
  std::optional<std::string> start_error_;
  std::size_t stack_quota_ = 0;      // on this thread only
  std::size_t stack_capacity_ = 0;   // usable bytes of this thread's stack

  // On this thread only: the owners whose code runs (innermost last), the waits being
  // served, and the work held back for an owner.
  struct Held {
    const void* owner;
    Job job;
  };
  std::vector<const void*> running_;
  int serving_ = 0;
  std::vector<Held> held_;

  // The running code's deadline in steady-clock nanoseconds: kUnarmed between calls,
  // kFired once the watchdog interrupted it. Arming is lock-free; the watchdog is only
  // woken when it sleeps past the new deadline, so back-to-back calls never wake it.
  static constexpr std::int64_t kUnarmed = INT64_MAX;
  static constexpr std::int64_t kFired = INT64_MIN;
  std::atomic<std::int64_t> deadline_ns_{kUnarmed};
  std::atomic<std::int64_t> sleeping_until_ns_{kUnarmed};
  std::mutex watchdog_mutex_;
  std::condition_variable changed_;
  std::jthread watchdog_;
};

// The process-wide engine threads, started on first use (later calls get the same
// threads; each job then sets its own engine's stack quota). Fails when the engine
// cannot start.
Result<std::vector<EngineThread*>> engine_threads(std::size_t stack_quota_bytes);

// The engine's pending exception on this thread as text, cleared; `fallback` when none.
std::string take_pending_exception_text(JSContext* cx, std::string_view fallback);

}  // namespace kyr::core::runtime::wasm
