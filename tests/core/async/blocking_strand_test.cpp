#include "core/async/blocking_strand.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/async/runtime.hpp"

namespace kyr::core {
namespace {

namespace asio = boost::asio;

struct Log {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};

asio::awaitable<bool> record(BlockingStrand* strand, Log* log, int i) {
  auto job = [log, i] {
    if (log->inside.fetch_add(1) != 0) log->overlapped = true;
    {
      std::lock_guard lock(log->mutex);
      log->order.push_back(i);
    }
    log->inside.fetch_sub(1);
    return i;
  };
  auto r = co_await run_blocking(*strand, std::move(job));
  co_return r.has_value() && *r == i;
}

// Coroutines started in turn on one thread queue their jobs in that order; the jobs run
// in it, one at a time, on pool threads, however many the pool has.
TEST(BlockingStrandTest, JobsRunOneAtATimeInQueueOrder) {
  // Made before the pool, so it outlives a pool thread still inside its post to it.
  asio::io_context io;
  BlockingPool pool(4);
  auto strand = BlockingStrand::create(pool);
  Log log;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 200; ++i) results.push_back(spawn_future(io.get_executor(), record(strand.get(), &log, i)));
  io.run();
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_FALSE(log.overlapped);
  ASSERT_EQ(log.order.size(), 200U);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(log.order[i], i);
}

asio::awaitable<ResultOf<int, JoinError>> throwing(BlockingStrand* strand) {
  auto job = []() -> int { throw std::runtime_error("disk gone"); };
  co_return co_await run_blocking(*strand, std::move(job));
}

asio::awaitable<ResultOf<int, JoinError>> seven(BlockingStrand* strand) {
  auto job = [] { return 7; };
  co_return co_await run_blocking(*strand, std::move(job));
}

TEST(BlockingStrandTest, AFailingJobIsPanickedAndTheNextStillRuns) {
  asio::io_context io;
  BlockingPool pool(1);
  auto strand = BlockingStrand::create(pool);
  auto failed = spawn_future(io.get_executor(), throwing(strand.get()));
  auto next = spawn_future(io.get_executor(), seven(strand.get()));
  io.run();
  auto f = failed.get();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, JoinError::Kind::Panicked);
  EXPECT_EQ(f.error().to_string(), "task failed: disk gone");
  EXPECT_EQ(next.get(), 7);
}

// Nothing waits forever on a pool that has stopped: queued jobs are reported aborted.
TEST(BlockingStrandTest, JobsForAStoppedPoolAreAborted) {
  asio::io_context io;
  BlockingPool pool(1);
  auto strand = BlockingStrand::create(pool);
  pool.shutdown();
  auto first = spawn_future(io.get_executor(), seven(strand.get()));
  auto second = spawn_future(io.get_executor(), seven(strand.get()));
  io.run();
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, JoinError::Kind::Aborted);
  }
}

asio::awaitable<int> wait_briefly(BlockingStrand* strand, std::atomic<int>* ran) {
  using namespace asio::experimental::awaitable_operators;
  auto job = [ran] { return ++*ran; };
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  auto raced = co_await (run_blocking(*strand, std::move(job)) || timer.async_wait(asio::use_awaitable));
  co_return static_cast<int>(raced.index());
}

// The caller that stops waiting gets on at once; its job still runs later.
TEST(BlockingStrandTest, ACancelledWaitLeavesTheJobToRun) {
  asio::io_context io;
  BlockingPool pool(1);
  std::latch release(1);
  ASSERT_TRUE(pool.submit([&] { release.wait(); }));
  auto strand = BlockingStrand::create(pool);
  std::atomic<int> ran{0};
  auto winner = spawn_future(io.get_executor(), wait_briefly(strand.get(), &ran));
  io.run();
  EXPECT_EQ(winner.get(), 1);  // the timer's branch
  EXPECT_EQ(ran.load(), 0);
  release.count_down();
  pool.shutdown();  // lets the queued turn run first
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace kyr::core
