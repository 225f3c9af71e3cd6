#include "core/async/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "async_test_support.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/handler_count.hpp"

namespace kyr::core {
namespace {

using namespace testing;

struct Where {
  std::thread::id job_thread;
  bool job_on_pool = false;
  std::thread::id resumed_thread{};
  int value = 0;
};

asio::awaitable<Where> blocking_round_trip(BlockingPool* pool) {
  auto r = co_await run_blocking(*pool, [pool] {
    return Where{.job_thread = std::this_thread::get_id(), .job_on_pool = pool->running_in_this_thread(), .resumed_thread = {}, .value = 42};
  });
  Where where = r.value();
  where.resumed_thread = std::this_thread::get_id();
  co_return where;
}

// On a single-thread context run by the test thread, the coroutine must come back to
// that very thread after the job ran elsewhere.
TEST(RunBlockingTest, ResumesOnTheCallersExecutor) {
  // Made before the pool, so it outlives a pool thread still inside its post to it.
  asio::io_context io;
  BlockingPool pool(2);
  auto future = spawn_future(io.get_executor(), blocking_round_trip(&pool));
  io.run();
  const Where where = future.get();
  EXPECT_EQ(where.value, 42);
  EXPECT_TRUE(where.job_on_pool);
  EXPECT_NE(where.job_thread, std::this_thread::get_id());
  EXPECT_EQ(where.resumed_thread, std::this_thread::get_id());
}

asio::awaitable<bool> resumes_on_strand(BlockingPool* pool) {
  const auto strand = co_await asio::this_coro::executor;
  auto r = co_await run_blocking(*pool, [] { return std::string("done"); });
  co_return r.has_value() && *r == "done" &&
      strand.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
}

TEST(RunBlockingTest, ResumesOnTheCallersStrandOfAMultiThreadRuntime) {
  Runtime runtime(RuntimeOptions{.worker_threads = 3});
  ASSERT_TRUE(runtime.start().has_value());
  for (int i = 0; i < 20; ++i) {
    auto strand = asio::make_strand(runtime.context().get_executor());
    auto future = asio::co_spawn(strand, resumes_on_strand(&runtime.blocking_pool()), asio::use_future);
    EXPECT_TRUE(future.get());
  }
}

asio::awaitable<int> started_then_awaited(BlockingPool* pool, std::latch* ran) {
  auto future = start_blocking(*pool, [ran] {
    ran->count_down();
    return 7;
  });
  // The job runs without being awaited: waiting for it outright here cannot hang.
  ran->wait();
  auto r = co_await future.get();
  co_return r.value();
}

TEST(RunBlockingTest, AStartedJobRunsBeforeItIsAwaitedAndAnUnawaitedOneStillRuns) {
  asio::io_context io;
  BlockingPool pool(2);
  std::latch ran(1);
  auto future = spawn_future(io.get_executor(), started_then_awaited(&pool, &ran));
  io.run();
  EXPECT_EQ(future.get(), 7);

  std::atomic<int> dropped_ran{0};
  { auto dropped = start_blocking(pool, [&dropped_ran] { ++dropped_ran; }); }
  pool.shutdown();
  EXPECT_EQ(dropped_ran.load(), 1);
}

class BlockingFixture : public RuntimeFixture {};

TEST_F(BlockingFixture, ExceptionFromTheJobBecomesPanicked) {
  auto r = run(run_blocking(runtime_, []() -> int { throw std::runtime_error("bad sector"); }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(r.error().to_string(), "task failed: bad sector");
}

TEST_F(BlockingFixture, VoidJobs) {
  std::atomic<int> ran{0};
  auto r = run(run_blocking(runtime_, [&ran] { ++ran; }));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(ran.load(), 1);
}

TEST(BlockingPoolTest, JobSubmittedAfterShutdownIsReportedAborted) {
  asio::io_context io;
  BlockingPool pool(1);
  pool.shutdown();
  auto future = spawn_future(io.get_executor(), run_blocking(pool, [] { return 1; }));
  io.run();
  auto r = future.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Aborted);
}

// Threads start on demand up to the cap; beyond it, jobs wait their turn.
TEST(BlockingPoolTest, GrowsToItsCapAndQueuesBeyond) {
  BlockingPool pool(3);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::latch started(3);
  std::latch release(1);
  std::atomic<int> taken{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.submit([&] {
                      if (taken++ < 3) started.count_down();
                      release.wait();
                      ++done;
                    })
                    .has_value());
  }
  // Three jobs running at once need three threads.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!started.try_wait() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(started.try_wait());
  EXPECT_EQ(pool.thread_count(), 3u);
  release.count_down();
  pool.shutdown();  // lets the queued jobs finish first
  EXPECT_EQ(done.load(), 6);
}

TEST(RuntimeTest, BlockOnReturnsTheValueAndRethrows) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  ASSERT_TRUE(runtime.start().has_value());
  EXPECT_EQ(runtime.worker_count(), 2u);
  EXPECT_EQ(block_on(runtime, []() -> asio::awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(block_on(runtime, []() -> asio::awaitable<void> {
                 co_await sleep_for(1ms);
                 throw std::runtime_error("x");
               }()),
               std::runtime_error);
}

// One worker per CPU the process may run on: a host pinned to one CPU (taskset, a
// container's cpuset) runs one worker, not one per CPU of the machine.
TEST(RuntimeTest, DefaultWorkerCountIsOnePerCpuItMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(Runtime().worker_count(), static_cast<std::size_t>(CPU_COUNT(&all)));

  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const auto pinned = Runtime().worker_count();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1U);
}

TEST(RuntimeTest, DetachedFailureGoesToTheHook) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  ASSERT_TRUE(runtime.start().has_value());
  std::promise<std::pair<std::string, std::string>> reported;
  spawn_detached(
      runtime.executor(), "loner",
      []() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("lost");
      }(),
      [&reported](std::string_view name, std::string_view what) {
        reported.set_value({std::string(name), std::string(what)});
      });
  auto got = reported.get_future().get();
  EXPECT_EQ(got.first, "loner");
  EXPECT_EQ(got.second, "lost");
}

TEST(RuntimeTest, DetachedFailureWithoutHookIsLogged) {
  LogCapture log;
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 1});
    ASSERT_TRUE(runtime.start().has_value());
    spawn_detached(runtime.executor(), "loner", []() -> asio::awaitable<void> {
      throw std::runtime_error("lost");
      co_return;
    }());
    block_on(runtime, sleep_for(5ms));
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, AsyncLogLevel::Error);
  EXPECT_EQ(lines[0].message, "Detached task failed: lost");
  EXPECT_EQ(lines[0].task, "loner");
}

// A coroutine still suspended when the run time goes away is destroyed with it; nothing
// leaks (the sanitizer build checks) and nothing hangs.
TEST(RuntimeTest, ShutdownWithSuspendedCoroutines) {
  CancellationToken never;
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 2});
    ASSERT_TRUE(runtime.start().has_value());
    for (int i = 0; i < 4; ++i) {
      spawn_detached(runtime.executor(), "waiter", never.cancelled());
    }
    block_on(runtime, sleep_for(5ms));
  }
  never.cancel();  // the waiters' records are gone; this must not touch them
}

// A blocking job that never returns (a read of a FIFO nobody writes) must not keep the
// process from exiting: join waits its bound, says what it left behind, and the job
// may still end later without finding the pool gone.
asio::awaitable<void> await_stuck_job(BlockingPool* pool, std::shared_ptr<std::latch> release,
                                      std::shared_ptr<std::atomic<bool>> ended) {
  auto job = [release, ended] {
    release->wait();
    ended->store(true);
  };
  (void)co_await run_blocking(*pool, std::move(job));
}

TEST(RuntimeTest, JoinLeavesAStuckBlockingJobBehindAfterItsBound) {
  LogCapture log;
  auto release = std::make_shared<std::latch>(1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 1, .blocking_shutdown_timeout = 20ms});
    ASSERT_TRUE(runtime.start().has_value());
    spawn_detached(runtime.executor(), "stuck", await_stuck_job(&runtime.blocking_pool(), release, ended));
    while (runtime.blocking_pool().thread_count() == 0) std::this_thread::yield();
    runtime.stop();
    runtime.join();
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, AsyncLogLevel::Warn);
  EXPECT_EQ(lines[0].message, "1 blocking job(s) still running after 20 ms; not waiting for them");
  EXPECT_FALSE(ended->load());
  release->count_down();
  while (!ended->load()) std::this_thread::yield();
}

// The first worker runs alone while it keeps finishing handlers; work queued behind a
// handler that blocks it (here one that waits for the very work behind it, which would
// hang on a single thread) is taken by a spare, and the spare leaves once the first
// worker runs handlers again.
TEST(RuntimeTest, ASpareTakesTheWorkBehindABlockedWorkerAndLeavesAfterwards) {
  Runtime runtime(RuntimeOptions{.worker_threads = 3});
  ASSERT_TRUE(runtime.start().has_value());
  EXPECT_EQ(runtime.active_spares(), 0u);
  for (int round = 0; round < 3; ++round) {
    // Shared with the handlers, which may still be returning when the round ends.
    auto behind_ran = std::make_shared<std::promise<void>>();
    auto behind = behind_ran->get_future().share();
    auto blocked_for = std::make_shared<std::promise<std::chrono::steady_clock::duration>>();
    auto waited = blocked_for->get_future();
    asio::post(runtime.executor(), [behind, blocked_for] {
      const auto start = std::chrono::steady_clock::now();
      behind.wait();
      blocked_for->set_value(std::chrono::steady_clock::now() - start);
    });
    asio::post(runtime.executor(), [behind_ran] { behind_ran->set_value(); });
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "round " << round;
    // The watchdog's slowest pause plus a few of its waits, with room for a loaded machine.
    EXPECT_LT(waited.get(), 2s) << "round " << round;
    // Later rounds may find the last spare still finishing its turn.
    if (round == 0) {
      EXPECT_GE(runtime.active_spares(), 1u);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runtime.active_spares() != 0 && std::chrono::steady_clock::now() < deadline) {
      block_on(runtime, sleep_for(1ms));
    }
    EXPECT_EQ(runtime.active_spares(), 0u) << "round " << round;
  }
}

// Handlers that each finish but keep work waiting far past kBusyAfter (a queue of long
// ones, such as ciphers over large messages) get a spare to run beside the first worker.
TEST(RuntimeTest, WorkWaitingLongBehindBusyHandlersGetsASpare) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  ASSERT_TRUE(runtime.start().has_value());
  std::atomic<bool> busy{true};
  std::function<void()> step = [&] {
    const auto until = std::chrono::steady_clock::now() + 200us;
    while (std::chrono::steady_clock::now() < until) {
    }
    if (busy.load()) asio::post(runtime.executor(), step);
  };
  // 200 handlers of 200 us: work waits about 40 ms on one thread.
  for (int i = 0; i < 200; ++i) asio::post(runtime.executor(), step);
  std::size_t most = 0;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (most == 0 && std::chrono::steady_clock::now() < end) {
    most = std::max(most, runtime.active_spares());
    std::this_thread::sleep_for(1ms);
  }
  busy.store(false);
  EXPECT_EQ(most, 1u);
  // The steps still queued use this frame's locals.
  runtime.stop();
  runtime.join();
}

// The watchdog tells a stuck worker from a busy one by the handlers each thread starts:
// posted functions, timer completions and coroutine steps all count, on the thread that
// runs them, and a thread no run time runs counts nothing.
TEST(RuntimeTest, HandlersAreCountedOnTheThreadThatRunsThem) {
  EXPECT_EQ(detail::handler_counter, nullptr);
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  ASSERT_TRUE(runtime.start().has_value());
  const auto counted = [&] {
    return block_on(runtime, []() -> asio::awaitable<std::uint64_t> {
      auto* counter = detail::handler_counter;
      co_return counter == nullptr ? 0 : counter->load();
    }());
  };
  const auto before = counted();
  EXPECT_GT(before, 0u);
  std::promise<void> posted;
  for (int i = 0; i < 10; ++i) asio::post(runtime.executor(), [] {});
  asio::post(runtime.executor(), [&] { posted.set_value(); });
  posted.get_future().wait();
  block_on(runtime, sleep_for(1ms));
  // Eleven posted functions, the timer's completion and the coroutines' own steps.
  EXPECT_GE(counted() - before, 12u);
}

// The first worker polls a short while before it sleeps, never longer: a run time woken
// every millisecond (a timer, a probe) still leaves the processor idle most of the time.
TEST(RuntimeTest, AnIdleWorkerSleepsBetweenSparseWork) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  ASSERT_TRUE(runtime.start().has_value());
  const auto cpu = [] {
    timespec t{};
    (void)clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto wall = std::chrono::steady_clock::now();
  const auto before = cpu();
  block_on(runtime, []() -> asio::awaitable<void> {
    for (int i = 0; i < 300; ++i) co_await sleep_for(1ms);
  }());
  const auto used = cpu() - before;
  const auto took = std::chrono::steady_clock::now() - wall;
  // Polling without end would take all of it.
  EXPECT_LT(used, took * 2 / 5) << "cpu " << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
                                << " ms of " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

// Stopping wakes parked spares and ends running ones.
TEST(RuntimeTest, StopEndsParkedAndRunningSpares) {
  for (const bool with_spare : {false, true}) {
    Runtime runtime(RuntimeOptions{.worker_threads = 4});
    ASSERT_TRUE(runtime.start().has_value());
    std::promise<void> release;
    auto released = release.get_future().share();
    if (with_spare) {
      asio::post(runtime.executor(), [released] { released.wait(); });
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (runtime.active_spares() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_GE(runtime.active_spares(), 1u);
    }
    runtime.stop();
    release.set_value();
    runtime.join();
  }
}

// A handler that throws leaves shared state half changed; the worker must not go on
// as if nothing happened, so the process ends with the reason on standard error.
TEST(RuntimeDeathTest, ExceptionEscapingAHandlerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime runtime(RuntimeOptions{.worker_threads = 2});
        if (runtime.start()) {
          asio::post(runtime.executor(), [] { throw std::runtime_error("torn invariant"); });
          // Only reached when the worker swallowed it: then the statement ends normally.
          std::this_thread::sleep_for(10s);
        }
      },
      "Uncaught exception in a run-time worker: torn invariant");
}

}  // namespace
}  // namespace kyr::core
