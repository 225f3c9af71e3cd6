#include "core/async/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "core/async/async_log.hpp"
#include "core/async/handler_count.hpp"
#include "core/common/cpus.hpp"
#include "core/log/log.hpp"

namespace kyr::core {
namespace {

// Polling idle takes a processor: only where another is left for the threads it waits on.
bool spin_when_idle() {
  static const bool spin = usable_cpus() >= 2;
  return spin;
}

std::size_t resolve_worker_count(std::size_t requested) {
  if (requested != 0) return requested;
  return usable_cpus();
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : worker_count_(resolve_worker_count(options.worker_threads)),
      blocking_shutdown_timeout_(options.blocking_shutdown_timeout),
      io_(static_cast<int>(worker_count_)),
      blocking_(options.max_blocking_threads),
      progress_(worker_count_) {}

Runtime::~Runtime() {
  stop();
  join();
}

ResultOf<void, RuntimeError> Runtime::start() {
  assert(workers_.empty());
  work_.emplace(io_.get_executor());
  {
    std::lock_guard lock(watch_mutex_);
    stopping_ = false;
  }
  try {
    workers_.reserve(worker_count_);
    workers_.emplace_back([this] { run_worker(); });
    for (std::size_t i = 1; i < worker_count_; ++i) workers_.emplace_back([this, i] { run_spare(i); });
    if (worker_count_ > 1) watchdog_ = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    stop();
    join();
    return fail(RuntimeError::thread_spawn(e.what()));
  }
  return {};
}

void Runtime::guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // A handler threw past every error road: the state it shares with the rest of the
    // process may be half changed, so the process ends here rather than run on with it.
    const auto text =
        fmt::format("Uncaught exception in a run-time worker: {}", describe_exception(std::current_exception()));
    async_log(AsyncLogLevel::Error, kRuntimeLogTarget, text);
    log::global().flush();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
}

std::uint64_t Runtime::progress_of(std::size_t threads) const {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < threads && i < progress_.size(); ++i) {
    sum += progress_[i].handlers.load(std::memory_order_relaxed);
  }
  return sum;
}

std::uint64_t Runtime::progress_of_active() const {
  return progress_of(active_spares_.load(std::memory_order_relaxed) + 1);
}

void Runtime::run_worker() {
  detail::handler_counter = &progress_[0].handlers;
  guarded([this] {
    if (!spin_when_idle()) {
      io_.run();
      return;
    }
    // Before it sleeps in epoll, the worker polls for a short while: the answer to what
    // it just sent (a module's reply, a guest's result) mostly comes within that, and is
    // then taken without the wake-up a sleeping thread costs.
    while (!io_.stopped()) {
      if (io_.poll_one() > 0) continue;
      const auto until = std::chrono::steady_clock::now() + kIdlePoll;
      bool ran = false;
      while (!ran && std::chrono::steady_clock::now() < until && !io_.stopped()) ran = io_.poll_one() > 0;
      if (!ran) (void)io_.run_one();
    }
  });
  detail::handler_counter = nullptr;
}

void Runtime::run_spare(std::size_t index) {
  detail::handler_counter = &progress_[index].handlers;
  for (;;) {
    {
      std::unique_lock lock(watch_mutex_);
      spare_wake_.wait(lock, [&] { return stopping_ || active_spares_.load(std::memory_order_relaxed) >= index; });
      if (stopping_) break;
    }
    // Short turns, so that a spare no longer wanted leaves soon even when idle.
    guarded([&] {
      while (!io_.stopped() && active_spares_.load(std::memory_order_relaxed) >= index) {
        (void)io_.run_one_for(std::chrono::milliseconds(2));
      }
    });
    if (io_.stopped()) break;
  }
  detail::handler_counter = nullptr;
}

void Runtime::watch() {
  using Clock = std::chrono::steady_clock;
  // Probes come often while spares run; otherwise they back off, so that an idle host
  // wakes a few dozen times a second rather than a thousand.
  constexpr auto kFastest = std::chrono::milliseconds(1);
  constexpr auto kSlowest = std::chrono::milliseconds(16);
  // Probes in a row that must run within half of kBusyAfter, with the first worker
  // starting handlers, before a spare leaves.
  constexpr int kCalmProbes = 8;
  auto pause = Clock::duration(kFastest);
  int calm = 0;
  std::uint64_t first_seen = progress_[0].handlers.load(std::memory_order_relaxed);
  std::uint64_t all_seen = first_seen;
  std::unique_lock lock(watch_mutex_);
  const auto add_spare = [&] {
    if (const auto active = active_spares_.load(std::memory_order_relaxed); active + 1 < worker_count_) {
      active_spares_.store(active + 1, std::memory_order_relaxed);
      spare_wake_.notify_all();
    }
  };
  for (;;) {
    if (watch_wake_.wait_for(lock, pause, [&] { return stopping_; })) return;
    probe_ran_ = false;
    const auto posted = Clock::now();
    lock.unlock();
    boost::asio::post(io_, [this] {
      {
        std::lock_guard held(watch_mutex_);
        probe_ran_ = true;
      }
      watch_wake_.notify_all();
    });
    lock.lock();
    bool stuck = false;
    auto seen = progress_of_active();
    auto busy_since = posted;
    auto busy_seen = seen;
    while (!watch_wake_.wait_for(lock, kSpareAfter, [&] { return probe_ran_ || stopping_; })) {
      const auto now_seen = progress_of_active();
      if (now_seen == seen) {
        // No running thread started a handler in all that time: one is stuck in one,
        // and the work behind it waits.
        stuck = true;
        add_spare();
      } else if (const auto busy_for = Clock::now() - busy_since; busy_for >= kBusyAfter) {
        // Busy, not stuck. A second thread in the scheduler costs more than it brings
        // while handlers are short, so one joins only when work has waited this long
        // behind handlers that took kLongHandler or more each on average.
        if (static_cast<std::int64_t>(now_seen - busy_seen) * kLongHandler <= busy_for) add_spare();
        busy_since = Clock::now();
        busy_seen = now_seen;
      }
      seen = now_seen;
    }
    if (stopping_) return;
    const auto waited = Clock::now() - posted;
    const auto active = active_spares_.load(std::memory_order_relaxed);
    const auto first_now = progress_[0].handlers.load(std::memory_order_relaxed);
    const auto all_now = progress_of(progress_.size());
    // A first worker that started nothing is stuck, unless the others did next to
    // nothing either (the probe, a timer): then it waits in epoll on an idle host.
    const bool first_free = first_now != first_seen || all_now - all_seen <= 2;
    all_seen = all_now;
    if (stuck || waited >= kBusyAfter / 2 || !first_free) {
      calm = 0;
    } else if (active > 0 && ++calm >= kCalmProbes) {
      // The highest-numbered spare leaves after its current turn.
      active_spares_.store(active - 1, std::memory_order_relaxed);
      calm = 0;
    }
    first_seen = first_now;
    const bool quiet = !stuck && active == 0 && waited < kSpareAfter;
    pause = quiet ? std::min<Clock::duration>(pause * 2, kSlowest) : Clock::duration(kFastest);
  }
}

void Runtime::stop() {
  // Safe from any thread, also a worker: nothing here waits for a handler.
  {
    std::lock_guard lock(watch_mutex_);
    stopping_ = true;
  }
  watch_wake_.notify_all();
  spare_wake_.notify_all();
  io_.stop();
}

void Runtime::join() {
  assert(!running_in_this_thread());
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  if (watchdog_.joinable()) watchdog_.join();
  active_spares_.store(0, std::memory_order_relaxed);
  work_.reset();
  if (const auto left = blocking_.shutdown(blocking_shutdown_timeout_); left > 0) {
    async_log(AsyncLogLevel::Warn, kRuntimeLogTarget,
              fmt::format("{} blocking job(s) still running after {} ms; not waiting for them", left,
                          blocking_shutdown_timeout_.count()));
  }
}

void spawn_detached(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<void> work,
                    SpawnErrorHook on_error) {
  boost::asio::co_spawn(ex, std::move(work),
                        [name = std::move(name), on_error = std::move(on_error)](std::exception_ptr error) {
                          if (!error) return;
                          const std::string what = describe_exception(error);
                          if (on_error) {
                            on_error(name, what);
                          } else {
                            async_log(AsyncLogLevel::Error, kTaskLogTarget,
                                      fmt::format("Detached task failed: {}", what), name);
                          }
                        });
}

}  // namespace kyr::core
