#include "core/async/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>

namespace kyr::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> wait_and_mark(std::shared_ptr<Clock> clock, Clock::TimePoint deadline, bool* woke) {
  co_await clock->sleep_until(deadline);
  *woke = true;
}

TEST(ManualClockTest, SleepersWakeOnTheAdvanceThatReachesTheirDeadline) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  const auto start = clock->now();
  bool early = false;
  bool late = false;
  bool past = false;
  asio::co_spawn(io, wait_and_mark(clock, start + 10s, &early), asio::detached);
  asio::co_spawn(io, wait_and_mark(clock, start + 20s, &late), asio::detached);
  asio::co_spawn(io, wait_and_mark(clock, start - 1s, &past), asio::detached);
  io.poll();
  EXPECT_TRUE(past);
  EXPECT_FALSE(early);
  clock->advance(9s);
  io.poll();
  EXPECT_FALSE(early);
  clock->advance(1s);
  io.poll();
  EXPECT_TRUE(early);
  EXPECT_FALSE(late);
  clock->advance(15s);
  io.poll();
  EXPECT_TRUE(late);
  EXPECT_EQ(clock->now(), start + 25s);
}

// A sleeper that loses a race is cancelled cleanly and wakes nothing later.
TEST(ManualClockTest, ASleepCanLoseARace) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto race = [](std::shared_ptr<Clock> c) -> asio::awaitable<std::size_t> {
    auto far = c->sleep_until(c->now() + 100s);
    auto near = c->sleep_until(c->now() + 1s);
    auto won = co_await (std::move(far) || std::move(near));
    co_return won.index();
  };
  auto result = asio::co_spawn(io, race(clock), asio::use_future);
  io.poll();
  clock->advance(1s);
  io.poll();
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), 1U);
  clock->advance(200s);
  io.poll();
}

TEST(ClockTest, AddingSecondsStopsAtTheEndOfTheRange) {
  const auto start = Clock::TimePoint{} + 1h;
  EXPECT_EQ(Clock::add_seconds(start, 0), start);
  EXPECT_EQ(Clock::add_seconds(start, 90), start + 90s);
  EXPECT_EQ(Clock::add_seconds(start, std::numeric_limits<std::uint64_t>::max()), Clock::TimePoint::max());
  EXPECT_EQ(Clock::add_seconds(start, std::numeric_limits<std::int64_t>::max() / 1'000'000'000 + 1),
            Clock::TimePoint::max());
  EXPECT_EQ(Clock::add_seconds(Clock::TimePoint::max(), 1), Clock::TimePoint::max());
}

TEST(ClockTest, TheSteadyClockSleepsOnATimer) {
  asio::io_context io;
  auto clock = steady_clock();
  bool woke = false;
  asio::co_spawn(io, wait_and_mark(clock, clock->now(), &woke), asio::detached);
  io.run();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace kyr::core
