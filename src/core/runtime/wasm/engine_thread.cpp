#include "core/runtime/wasm/engine_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/HelperThreadAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Stack.h>
#include <jsapi.h>

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <time.h>

#include "core/common/cpus.hpp"
#include "core/runtime/wasm/js_library.hpp"
#include "core/runtime/wasm/js_util.hpp"
#include "core/runtime/wasm/wasm_engine.hpp"
#include <cstdlib>
#include <future>

namespace kyr::core::runtime::wasm {

namespace {

// What the calling thread's stack can hold, less a margin for the engine's own frames
// beyond the guest's limit.
std::size_t usable_stack_bytes() {
  constexpr std::size_t kMargin = 256 * 1024;
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    (void)pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
  }
  return size > 2 * kMargin ? size - kMargin : kMargin;
}


constexpr std::size_t kDefaultEngineThreads = 4;
constexpr std::size_t kMostEngineThreads = 64;

// KYR_WASM_ENGINE_THREADS, when it is a number from 1 to 64; otherwise the default.
std::size_t engine_thread_count() {
  static const std::size_t count = [] {
    const char* text = std::getenv("KYR_WASM_ENGINE_THREADS");  // NOLINT(concurrency-mt-unsafe): read once
    if (text == nullptr) return kDefaultEngineThreads;
    const std::string_view view(text);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), n);
    if (ec != std::errc() || end != view.data() + view.size() || n < 1 || n > kMostEngineThreads) {
      return kDefaultEngineThreads;
    }
    return n;
  }();
  return count;
}

// How long an engine thread with instances spins for its next job before it sleeps:
// at least about the gap between two messages of a busy module, at most just above
// the gap of a module that gets a thousand a second, whose every wake-up (tens of
// microseconds on a virtual machine) would cost more than its guest call.
constexpr auto kIdleSpin = std::chrono::microseconds(50);
constexpr auto kLongestIdleSpin = std::chrono::microseconds(1000);
// A pause between two looks of a spin this long means the thread lost its processor.
constexpr auto kPreempted = std::chrono::microseconds(20);
// How often a spin offers its processor to a thread waiting for one.
constexpr auto kSpinYield = std::chrono::microseconds(10);
// How long a coroutine spins for a job's result before it parks: well above a message
// of a few short guest calls, short enough to cost a run-time worker little when the
// guest computes for longer.
constexpr auto kResultSpin = std::chrono::microseconds(20);

// The watchdog's side of the arming handshake is a barrier on every thread of the
// process, so that arming, done before every guest call, needs none.
bool register_asymmetric_barrier() {
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Set before main, so that no call tests it first.
const bool kAsymmetricBarrier = register_asymmetric_barrier();

bool asymmetric_barrier() { return kAsymmetricBarrier; }

void heavy_barrier() {
  if (!asymmetric_barrier() || syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Whether this process may run on more processors than its engine threads and the
// thread they answer can fill: only then is a processor likely free to spin on. On
// fewer, a spinning thread takes the processor the awaited thread needs, and yielding
// in a loop costs as much, so the waiter parks at once.
bool spare_processors() {
  static const bool spare = usable_cpus() > engine_thread_count() + 1;
  return spare;
}

// Engine threads that may spin for their next job at once: fewer than half the usable
// processors, so that the run time's workers, which hand them their messages, keep
// theirs.
std::size_t idle_spin_slots() {
  static const std::size_t slots = (usable_cpus() - 1) / 2;
  return slots;
}
std::atomic<std::size_t> g_idle_spinners{0};

// The next idle spin after one that lasted `gap` (`found`: the job came while
// spinning): twice the gap, so that a steady stream is met spinning, shrinking by at
// most half at a time, and back to the shortest once the gaps exceed the longest.
std::chrono::nanoseconds next_idle_spin(std::chrono::nanoseconds window, std::chrono::nanoseconds gap, bool found) {
  if (!found && gap > kLongestIdleSpin) return kIdleSpin;
  const std::chrono::nanoseconds wanted = found ? std::max(window / 2, 2 * gap) : 2 * gap;
  return std::clamp<std::chrono::nanoseconds>(wanted, kIdleSpin, kLongestIdleSpin);
}

// How an engine thread's idle spins back off once one was taken off its processor
// (more threads want the processors than they have, and a spin only delays them): it
// skips the next spins, twice as many after each such time up to kMostSkippedSpins,
// and one fewer after each spin left alone.
constexpr unsigned kMostSkippedSpins = 1024;
struct SpinBackoff {
  unsigned skip = 0;  // idle times left without a spin
  unsigned next = 0;  // how many the next preemption costs
};
thread_local SpinBackoff t_backoff;

long involuntary_switches() {
  rusage usage{};
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : 0;
}

// Spins until `ready()` or `limit` has passed, where a processor is free; false at
// once where none is.
template <class Ready>
bool spin(std::chrono::microseconds limit, Ready ready) {
  if (!spare_processors()) return ready();
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) return ready();
  }
}

// Made once the engine's library is open: its class operations live there.
const JSClass* global_class() {
  static const JSClass global = {"global", JSCLASS_GLOBAL_FLAGS, js_default_global_class_ops()};
  return &global;
}

thread_local EngineThread* t_current = nullptr;

bool on_interrupt(JSContext*) {
  // Returning false ends the running code with an uncatchable termination.
  return t_current == nullptr || !t_current->interrupt_requested();
}

}  // namespace

namespace {

// The coarse clock's tick, by which it lags the fine one; negative without the clock.
const std::chrono::nanoseconds kCoarseTick = [] {
  timespec res{};
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0) return std::chrono::nanoseconds(-1);
  return std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
}();

}  // namespace

Deadline deadline_after(std::chrono::nanoseconds timeout) {
  // A timeout too large to add is no bound at all.
  if (timeout > std::chrono::hours(24 * 365)) return Deadline::max();
  // A tick added makes the bound never early.
  const auto tick = kCoarseTick;
  timespec now{};
  if (tick.count() < 0 || clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) {
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  }
  const auto coarse = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return Deadline(std::chrono::duration_cast<Deadline::duration>(coarse + tick + timeout));
}

namespace detail {

bool spin_until(const std::atomic<bool>& done) {
  return spin(kResultSpin, [&done] { return done.load(std::memory_order_acquire); });
}

}  // namespace detail

struct EngineThread::Roots {
  explicit Roots(JSContext* cx, JSObject* g) : global(cx, g) {}
  JS::PersistentRootedObject global;
  struct Compiled {
    std::weak_ptr<const WasmCompiledModule> module;
    std::unique_ptr<JS::PersistentRootedObject> object;
  };
  std::unordered_map<const WasmCompiledModule*, Compiled> modules;
};

JSObject* EngineThread::compiled_module(const std::shared_ptr<const WasmCompiledModule>& module) {
  auto& cache = roots_->modules;
  if (auto it = cache.find(module.get()); it != cache.end()) {
    if (auto alive = it->second.module.lock(); alive == module) return it->second.object->get();
    cache.erase(it);
  }
  std::erase_if(cache, [](const auto& entry) { return entry.second.module.expired(); });
  JS::RootedObject global(cx_, roots_->global);
  JS::RootedObject compiled(cx_);
  if (module->code) {
    compiled = engine_code_object(cx_, *module->code);
    if (!compiled) return nullptr;
  } else if (!js_compile_module(cx_, global, module->bytes, &compiled)) {
    return nullptr;
  }
  cache.emplace(module.get(), Roots::Compiled{module, std::make_unique<JS::PersistentRootedObject>(cx_, compiled)});
  return compiled;
}

EngineThread::EngineThread(std::size_t stack_quota_bytes) {
  std::promise<void> started;
  auto done = started.get_future();
  auto start = [this, stack_quota_bytes, &started] {
    t_current = this;
    cx_ = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (cx_ == nullptr) {
      start_error_ = "context creation failed";
    } else {
      stack_capacity_ = usable_stack_bytes();
      use_stack_quota(stack_quota_bytes);
      if (!JS::InitSelfHostedCode(cx_)) {
        start_error_ = "self-hosted code initialisation failed";
      } else if (!JS_AddInterruptCallback(cx_, on_interrupt)) {
        start_error_ = "interrupt callback installation failed";
      } else {
        JS::RealmOptions options;
        JSObject* global = JS_NewGlobalObject(cx_, global_class(), nullptr, JS::FireOnNewGlobalHook, options);
        if (global == nullptr) {
          start_error_ = "global object creation failed";
        } else {
          roots_ = new Roots(cx_, global);
          // The thread stays in this realm for its whole life.
          (void)JS::EnterRealm(cx_, global);
        }
      }
    }
    started.set_value();
  };
  (void)submit(std::move(start));
  try {
    thread_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    start_error_ = "engine thread could not be started";
    return;
  }
  done.wait();
  watchdog_ = std::jthread([this](std::stop_token stop) { watchdog(std::move(stop)); });
}

bool EngineThread::submit(Job job) {
  boost::asio::post(io_, std::move(job));
  return true;
}

bool EngineThread::submit(Job job, const void* owner) {
  if (owner == nullptr) return submit(std::move(job));
  auto checked = [this, owner, job = std::move(job)]() mutable {
    if (holds_back(owner)) {
      held_.push_back(Held{owner, std::move(job)});
      return;
    }
    job();
  };
  boost::asio::post(io_, std::move(checked));
  return true;
}

void EngineThread::release_held(const void* owner) {
  if (held_.empty() || holds_back(owner)) return;
  // Queued afresh, each checked again when it runs.
  std::vector<Held> kept;
  std::vector<Held> ready;
  for (auto& h : held_) (h.owner == owner ? ready : kept).push_back(std::move(h));
  held_ = std::move(kept);
  for (auto& h : ready) (void)submit(std::move(h.job), h.owner);
}

EngineThread::Running::Running(EngineThread& thread, const void* owner) : thread_(thread) {
  thread_.running_.push_back(owner);
}

EngineThread::Running::~Running() {
  const void* owner = thread_.running_.back();
  thread_.running_.pop_back();
  thread_.release_held(owner);
}

bool EngineThread::can_serve() const { return current() == this && serving_ < kMaxServeDepth; }

void EngineThread::wake() {
  boost::asio::post(io_, [] {});
}

bool EngineThread::serve_until(const std::atomic<std::int64_t>& ready_ns, Deadline until) {
  // The waiting guest does not run while others do here: its deadline must not stop
  // theirs, and theirs must not replace its own.
  const std::int64_t outer = deadline_ns_.exchange(kUnarmed);
  const std::size_t quota = stack_quota_;
  ++serving_;
  while (ready_ns.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
    try {
      (void)io_.run_one_until(until);
    } catch (...) {
      // As in work(): a job owns its failures.
    }
  }
  --serving_;
  use_stack_quota(quota);
  const std::int64_t ready = ready_ns.load(std::memory_order_acquire);
  if (outer == kFired) {
    // Its time ran out before the wait began: the interrupt a call here took for its
    // own is asked again.
    deadline_ns_.store(kFired, std::memory_order_relaxed);
    JS_RequestInterruptCallback(cx_);
  } else if (outer != kUnarmed) {
    // The time its answer waited for the thread was others' work, not its own.
    const std::int64_t now = steady_ns(std::chrono::steady_clock::now());
    const std::int64_t lag = ready == 0 ? 0 : std::max<std::int64_t>(0, now - ready);
    arm_ns(lag >= kUnarmed - 1 - outer ? kUnarmed - 1 : outer + lag);
  }
  release_held(this);
  return ready != 0;
}

void EngineThread::work() {
  // Never out of work: the thread serves until the process ends.
  auto guard = boost::asio::make_work_guard(io_);
  std::chrono::nanoseconds window = kIdleSpin;
  for (;;) {
    try {
      if (io_.poll_one() > 0) continue;
      const auto idle_since = std::chrono::steady_clock::now();
      const bool found = spin_for_work(window);
      if (!found && io_.run_one() > 0) woken_for_.fetch_add(1, std::memory_order_relaxed);
      window = next_idle_spin(window, std::chrono::steady_clock::now() - idle_since, found);
    } catch (...) {
      // A job owns its failures (run() hands them to its caller); one that lets an
      // exception out must not end the thread every instance of it depends on.
    }
  }
}

bool EngineThread::spin_for_work(std::chrono::nanoseconds window) {
  if (instances_.load(std::memory_order_relaxed) <= 0) return false;
  SpinBackoff& backoff = t_backoff;
  if (backoff.skip > 0) {
    --backoff.skip;
    return false;
  }
  if (g_idle_spinners.fetch_add(1, std::memory_order_acquire) >= idle_spin_slots()) {
    g_idle_spinners.fetch_sub(1, std::memory_order_release);
    return false;
  }
  struct Slot {
    ~Slot() { g_idle_spinners.fetch_sub(1, std::memory_order_release); }
  } slot;
  const long preempted = involuntary_switches();
  auto look = [&] {
    auto last = std::chrono::steady_clock::now();
    const auto until = last + window;
    auto yielded = last;
    // Looked at every few pauses only: each look takes the queue's lock, which the
    // thread handing over the job needs too.
    for (unsigned i = 1;; ++i) {
      cpu_relax();
      if (i % 16 != 0) continue;
      if (io_.poll_one() > 0) return true;
      const auto now = std::chrono::steady_clock::now();
      // A thread off its processor between two looks shares it: it stops at once.
      if (now >= until || now - last > kPreempted) return false;
      last = now;
      // A thread waiting for this processor (the one about to hand over the job, as
      // like as not) gets it: a spin must never hold it up.
      if (now - yielded > kSpinYield) {
        (void)sched_yield();
        yielded = std::chrono::steady_clock::now();
      }
    }
  };
  const bool found = look();
  if (found) found_spinning_.fetch_add(1, std::memory_order_relaxed);
  if (involuntary_switches() != preempted) {
    backoff.next = std::min(std::max(1U, backoff.next * 2), kMostSkippedSpins);
    backoff.skip = backoff.next;
  } else if (backoff.next > 0) {
    --backoff.next;
  }
  return found;
}

void EngineThread::use_stack_quota(std::size_t bytes) {
  bytes = std::min(bytes, stack_capacity_);
  if (bytes == stack_quota_ || cx_ == nullptr) return;
  JS_SetNativeStackQuota(cx_, bytes);
  stack_quota_ = bytes;
}

EngineThread* EngineThread::current() { return t_current; }

JSObject* EngineThread::global() const { return roots_ ? roots_->global.get() : nullptr; }

void EngineThread::arm(Deadline deadline) { arm_ns(deadline == Deadline::max() ? kUnarmed : steady_ns(deadline)); }

void EngineThread::arm_ns(std::int64_t ns) {
  deadline_ns_.store(ns, std::memory_order_relaxed);
  // Pairs with the watchdog's store of sleeping_until_ns_ and re-read of deadline_ns_:
  // either it sees this deadline or this sees that it sleeps too long. With the
  // watchdog's process-wide barrier a compiler barrier suffices here.
  if (asymmetric_barrier()) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  if (ns < sleeping_until_ns_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(watchdog_mutex_);
    changed_.notify_all();
  }
}

bool EngineThread::disarm() {
  // No exchange needed: an interrupt that stopped the call was requested after the
  // watchdog marked it fired, so it is seen here; one that races with a finished call
  // only reaches the next call's interrupt check, which ignores it.
  const bool fired = deadline_ns_.load(std::memory_order_acquire) == kFired;
  deadline_ns_.store(kUnarmed, std::memory_order_relaxed);
  return fired;
}

bool EngineThread::interrupt_requested() const { return deadline_ns_.load(std::memory_order_relaxed) == kFired; }

void EngineThread::watchdog(std::stop_token stop) {
  std::unique_lock lock(watchdog_mutex_);
  while (!stop.stop_requested()) {
    std::int64_t deadline = deadline_ns_.load();
    if (deadline == kUnarmed || deadline == kFired) {
      sleeping_until_ns_.store(kUnarmed, std::memory_order_relaxed);
      heavy_barrier();
      if (deadline_ns_.load(std::memory_order_relaxed) == deadline) changed_.wait(lock);
      continue;
    }
    if (deadline <= steady_ns(std::chrono::steady_clock::now())) {
      // Fails when the call ended meanwhile; a later call with the same deadline (the
      // same message) is over its time too.
      if (deadline_ns_.compare_exchange_strong(deadline, kFired)) JS_RequestInterruptCallback(cx_);
      continue;
    }
    sleeping_until_ns_.store(deadline, std::memory_order_relaxed);
    heavy_barrier();
    if (deadline_ns_.load(std::memory_order_relaxed) != deadline) continue;
    changed_.wait_until(lock, Deadline(std::chrono::duration_cast<Deadline::duration>(std::chrono::nanoseconds(deadline))));
  }
}

void EngineThread::stop() {
  std::promise<void> stopped;
  auto done = stopped.get_future();
  auto release = [this, &stopped] {
    if (cx_ != nullptr) {
      delete roots_;
      roots_ = nullptr;
      JS_DestroyContext(cx_);
      cx_ = nullptr;
    }
    stopped.set_value();
  };
  // Not beneath a served wait, whose guest code still runs in the context.
  if (submit(std::move(release), this)) done.wait();
  watchdog_.request_stop();
  {
    std::lock_guard lock(watchdog_mutex_);
    changed_.notify_all();
  }
  if (watchdog_.joinable()) watchdog_.join();
}

namespace {

// The engine's helper work (compiling off the engine threads, the optimising tier in the
// background) on threads as many as the processors this process may use. The engine's
// own pool has one per processor of the machine, which on a small cpuset takes the
// cores from the host's threads for as long as a large module's optimising compile.
class HelperPool {
 public:
  static constexpr std::size_t kStackBytes = 4 * 1024 * 1024;

  static HelperPool& instance() {
    static HelperPool* pool = new HelperPool;  // used up to the engine's shutdown at exit
    return *pool;
  }
  // Called by the engine: nothing may be thrown back into it.
  static void dispatch(JS::DispatchReason) noexcept { instance().post(); }

  // The number of threads started.
  std::size_t start(std::size_t count) {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      pthread_attr_t attr;
      if (pthread_attr_init(&attr) != 0) break;
      (void)pthread_attr_setstacksize(&attr, kStackBytes);
      pthread_t id;
      const int rc = pthread_create(&id, &attr, [](void* self) -> void* {
        static_cast<HelperPool*>(self)->run();
        return nullptr;
      }, this);
      (void)pthread_attr_destroy(&attr);
      if (rc != 0) break;
      threads_.push_back(id);
    }
    return threads_.size();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (pthread_t id : threads_) (void)pthread_join(id, nullptr);
    threads_.clear();
  }

 private:
  void post() noexcept {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    ready_.notify_one();
  }
  void run() noexcept {
    (void)pthread_setname_np(pthread_self(), "kyr-js-helper");
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return pending_ > 0 || stopping_; });
        if (pending_ == 0) return;
        --pending_;
      }
      JS::RunHelperThreadTask();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::vector<pthread_t> threads_;
};

}  // namespace

Result<std::vector<EngineThread*>> engine_threads(std::size_t stack_quota_bytes) {
  static std::once_flag once;
  static std::vector<EngineThread*> threads;
  static std::optional<std::string> error;
  std::call_once(once, [&] {
    if (auto missing = open_js_library()) {
      error = std::move(*missing);
      return;
    }
    if (!JS_Init()) {
      error = "JS_Init failed";
      return;
    }
    adopt_js_library_state();
    // Before the first context, which would start the engine's own pool. Where every
    // processor is usable the engine's pool stays: there it loaded large modules faster.
    if (const std::size_t usable = usable_cpus(); usable < std::thread::hardware_concurrency()) {
      if (const std::size_t helpers = HelperPool::instance().start(usable); helpers > 0) {
        JS::SetHelperThreadTaskCallback(&HelperPool::dispatch, helpers, HelperPool::kStackBytes);
      }
    }
    // The engine's own static state must not be torn down under running contexts, and
    // its helper work ends before the pool does.
    std::atexit([] {
      for (EngineThread* t : threads) t->stop();
      JS_ShutDown();
      HelperPool::instance().stop();
    });
    // Never destroyed: instances may be released up to process exit. Each context
    // takes tens of milliseconds to set up, so they start side by side.
    std::vector<std::future<EngineThread*>> starting;
    for (std::size_t i = 0; i < engine_thread_count(); ++i) {
      try {
        starting.push_back(std::async(std::launch::async, [stack_quota_bytes] { return new EngineThread(stack_quota_bytes); }));
      } catch (const std::system_error&) {
        if (!error) error = "engine thread could not be started";
      }
    }
    for (auto& started : starting) {
      EngineThread* t = started.get();
      if (t->start_error()) {
        if (!error) error = *t->start_error();
        continue;
      }
      threads.push_back(t);
    }
    if (error) return;
  });
  if (error) return fail(CoreError::runtime(fmt::format("Failed to create {} engine: {}", kEngineName, *error)));
  return threads;
}

std::string take_pending_exception_text(JSContext* cx, std::string_view fallback) {
  if (!JS_IsExceptionPending(cx)) return std::string(fallback);
  JS::RootedValue exception(cx);
  if (!JS_GetPendingException(cx, &exception)) {
    JS_ClearPendingException(cx);
    return std::string(fallback);
  }
  JS_ClearPendingException(cx);
  JS::RootedString text(cx, JS::ToString(cx, exception));
  if (!text) {
    JS_ClearPendingException(cx);
    return std::string(fallback);
  }
  JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, text);
  if (!utf8) {
    JS_ClearPendingException(cx);
    return std::string(fallback);
  }
  return std::string(utf8.get());
}

}  // namespace kyr::core::runtime::wasm
