#include "core/async/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async_test_support.hpp"
#include "core/async/blocking_pool.hpp"
#include "core/async/bounded_channel.hpp"

namespace kyr::core {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

class TaskTest : public RuntimeFixture {};

// Ends as soon as its token is cancelled.
asio::awaitable<void> cooperative(CancellationToken token) {
  co_await (token.cancelled() || sleep_for(10s));
}

// Never looks at its token: only an abort ends it.
asio::awaitable<void> stubborn(CancellationToken, std::shared_ptr<std::atomic<int>> ticks) {
  for (;;) {
    co_await sleep_for(2ms);
    ++*ticks;
  }
}

// Whether the calling handler runs inside the strand `ex` is, in either form strands take.
bool inside(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

// A task's body runs inside its strand, and goes on inside it after being woken from
// another thread: one step of it at a time, as the task's abort relies on.
TEST_F(TaskTest, ABodyRunsInsideItsStrandBeforeAndAfterAWait) {
  auto [tx, rx] = bounded_channel<int>(1);
  auto seen = std::make_shared<std::promise<std::vector<bool>>>();
  auto done = seen->get_future();
  auto handle = spawn_task(runtime_.executor(), "strand", [rx, seen](CancellationToken) -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<bool> checks{inside(ex)};
    auto value = co_await rx.recv();
    checks.push_back(value && *value == 3);
    checks.push_back(inside(ex));
    seen->set_value(std::move(checks));
  });
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tx.try_send(3).has_value());
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(run(handle.join()).has_value());
}

TEST_F(TaskTest, CooperativeTaskEndsWithinItsStopTime) {
  auto handle = spawn_task(runtime_.executor(), "cooperative", cooperative);
  LogCapture log;
  auto stopped = run(handle.stop(5s));
  EXPECT_TRUE(stopped.has_value()) << stopped.error().to_string();
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.token().is_cancelled());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TaskTest, TaskIgnoringCancellationIsAbortedAfterTheTimeout) {
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto handle = spawn_task(runtime_.executor(), "stubborn",
                           [ticks](CancellationToken token) { return stubborn(std::move(token), ticks); });
  LogCapture log;

  auto stopped = run(handle.stop(30ms));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, JoinError::Kind::Aborted);
  EXPECT_EQ(stopped.error().to_string(), "task 'stubborn' was aborted");

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, AsyncLogLevel::Warn);
  EXPECT_EQ(lines[0].message, "Background task timed out, aborting");
  EXPECT_EQ(lines[0].task, "stubborn");

  // The abort lands at the task's next await; after that it never runs again.
  auto joined = run(handle.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, JoinError::Kind::Aborted);
  const int after = ticks->load();
  run(sleep_for(20ms));
  EXPECT_EQ(ticks->load(), after);
}

// Catches the abort once and carries on awaiting: the cancellation stays in force, so
// the next await ends it anyway.
asio::awaitable<void> swallows_abort(CancellationToken, std::shared_ptr<std::atomic<bool>> caught) {
  try {
    co_await sleep_for(10s);
  } catch (const boost::system::system_error&) {
    caught->store(true);
  }
  co_await sleep_for(10s);
}

TEST_F(TaskTest, AbortHoldsAcrossACaughtCancellation) {
  auto caught = std::make_shared<std::atomic<bool>>(false);
  auto handle = spawn_task(runtime_.executor(), "swallower",
                           [caught](CancellationToken token) { return swallows_abort(std::move(token), caught); });
  run(sleep_for(5ms));
  handle.abort();
  auto joined = run(handle.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, JoinError::Kind::Aborted);
  EXPECT_TRUE(caught->load());
}

asio::awaitable<void> throws_soon(CancellationToken) {
  co_await sleep_for(1ms);
  throw std::runtime_error("disk on fire");
}

TEST_F(TaskTest, EscapedExceptionIsReportedAsPanicked) {
  LogCapture log;
  auto handle = spawn_task(runtime_.executor(), "faulty", throws_soon);
  auto joined = run(handle.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(joined.error().to_string(), "task 'faulty' failed: disk on fire");
  // stop() on an ended task reports the same end without waiting or aborting.
  auto stopped = run(handle.stop(1s));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, JoinError::Kind::Panicked);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, AsyncLogLevel::Error);
}

TEST_F(TaskTest, BoundedWaitTimesOutAndLeavesTheTaskRunning) {
  auto handle = spawn_task(runtime_.executor(), "slow", cooperative);
  auto waited = run(handle.wait_for(10ms));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind, JoinError::Kind::TimedOut);
  EXPECT_FALSE(handle.is_finished());
  // Still stoppable the ordinary way.
  EXPECT_TRUE(run(handle.stop(5s)).has_value());
}

TEST_F(TaskTest, SharedTokenStopsEveryTaskStartedWithIt) {
  CancellationToken shutdown;
  std::vector<TaskHandle> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(spawn_task(runtime_.executor(), "member", shutdown, cooperative));
  shutdown.cancel();
  for (auto& h : handles) EXPECT_TRUE(run(h.wait_for(5s)).has_value());
}

// The lambda's captures live as long as the task, not just until spawn_task returns.
TEST_F(TaskTest, CapturesOfTheTaskLambdaOutliveTheSpawnCall) {
  auto handle = spawn_task(runtime_.executor(), "captures",
                           [text = std::string(100, 'x')](CancellationToken token) -> asio::awaitable<void> {
                             co_await token.cancelled();
                             if (text != std::string(100, 'x')) throw std::logic_error("captures lost");
                           });
  run(sleep_for(2ms));
  EXPECT_TRUE(run(handle.stop(5s)).has_value());
}

asio::awaitable<void> waits_on_blocking_job(CancellationToken, BlockingPool* pool,
                                            std::shared_ptr<std::atomic<bool>> release) {
  auto r = co_await run_blocking(
      *pool,
      [](std::shared_ptr<std::atomic<bool>> go) {
        while (!go->load()) std::this_thread::sleep_for(1ms);
        return 1;
      },
      release);
  (void)r;
}

// Aborting a task stops its wait for a blocking job; the job itself runs to its end.
TEST_F(TaskTest, AbortInterruptsAWaitOnTheBlockingPool) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  BlockingPool* pool = &runtime_.blocking_pool();
  auto handle = spawn_task(runtime_.executor(), "blocked", [pool, release](CancellationToken token) {
    return waits_on_blocking_job(std::move(token), pool, release);
  });
  run(sleep_for(5ms));
  handle.abort();
  auto joined = run(handle.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, JoinError::Kind::Aborted);
  release->store(true);
}

TEST_F(TaskTest, AbortOfAFinishedTaskChangesNothing) {
  auto handle = spawn_task(runtime_.executor(), "quick", [](CancellationToken) -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(run(handle.join()).has_value());
  handle.abort();
  EXPECT_TRUE(run(handle.join()).has_value());
}

}  // namespace
}  // namespace kyr::core
