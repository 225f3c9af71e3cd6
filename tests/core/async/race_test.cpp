#include "core/async/race.hpp"

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "async_test_support.hpp"

namespace kyr::core {
namespace {

using namespace testing;
using Steady = std::chrono::steady_clock;

class RaceTest : public RuntimeFixture {};

// Sets its flag when its frame goes, however the coroutine ends.
struct Ended {
  std::shared_ptr<std::atomic<bool>> flag;
  ~Ended() { flag->store(true); }
};

asio::awaitable<int> value_after(Steady::duration d, int value, std::shared_ptr<std::atomic<bool>> ended) {
  Ended mark{std::move(ended)};
  co_await sleep_for(d);
  co_return value;
}

struct RaceCase {
  const char* name;
  std::vector<Steady::duration> delays;  // one side per entry; side i yields i
  std::size_t winner;
};

asio::awaitable<std::pair<std::size_t, int>> run_case(const RaceCase& c, std::vector<std::shared_ptr<std::atomic<bool>>> ended) {
  if (c.delays.size() == 2) {
    auto first = co_await race(value_after(c.delays[0], 0, ended[0]), value_after(c.delays[1], 1, ended[1]));
    co_return std::pair{first.index(), std::visit([](int v) { return v; }, first)};
  }
  auto first = co_await race(value_after(c.delays[0], 0, ended[0]), value_after(c.delays[1], 1, ended[1]),
                             value_after(c.delays[2], 2, ended[2]));
  co_return std::pair{first.index(), std::visit([](int v) { return v; }, first)};
}

// The index and the value are the first side's to end, and every loser has ended (its
// frame is gone) by the time the race returns: nothing of it can run after its caller.
TEST_F(RaceTest, FirstToEndWinsAndEveryLoserHasEnded) {
  const RaceCase cases[] = {
      {"first of two", {1ms, 10s}, 0},
      {"second of two", {10s, 1ms}, 1},
      {"last of three", {10s, 10s, 1ms}, 2},
      {"middle of three", {10s, 1ms, 10s}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<std::atomic<bool>>> ended;
    for (std::size_t i = 0; i < c.delays.size(); ++i) ended.push_back(std::make_shared<std::atomic<bool>>(false));
    const auto [index, value] = run(run_case(c, ended));
    EXPECT_EQ(index, c.winner);
    EXPECT_EQ(value, static_cast<int>(c.winner));
    for (std::size_t i = 0; i < ended.size(); ++i) EXPECT_TRUE(ended[i]->load()) << "side " << i;
  }
}

asio::awaitable<void> fail_after(Steady::duration d, std::string what) {
  co_await sleep_for(d);
  throw std::runtime_error(what);
}

// The text of what the race threw, or the index of the side that won.
asio::awaitable<std::string> outcome_of(asio::awaitable<std::variant<std::monostate, std::monostate>> raced) {
  try {
    auto first = co_await std::move(raced);
    co_return fmt::format("side {}", first.index());
  } catch (const asio::multiple_exceptions& e) {
    try {
      std::rethrow_exception(e.first_exception());
    } catch (const std::runtime_error& inner) {
      co_return inner.what();
    }
  }
}

// As with `||`: a side that throws does not end the race while another may still
// succeed; when every side throws, the caller gets the first exception.
TEST_F(RaceTest, AFailingSideLosesUnlessEverySideFails) {
  EXPECT_EQ(run(outcome_of(race(fail_after(1ms, "first"), sleep_for(20ms)))), "side 1");
  EXPECT_EQ(run(outcome_of(race(sleep_for(20ms), fail_after(1ms, "first")))), "side 0");
  EXPECT_EQ(run(outcome_of(race(fail_after(20ms, "second"), fail_after(1ms, "first")))), "first");
}

// No default value: the race's result cannot be default-constructed either.
struct Ticket {
  explicit Ticket(int n) : number(n) {}
  int number;
};

asio::awaitable<Ticket> ticket_after(Steady::duration d, int n) {
  co_await sleep_for(d);
  co_return Ticket(n);
}

TEST_F(RaceTest, ValueWithoutADefaultComesBackFromTheStrand) {
  auto raced = []() -> asio::awaitable<int> {
    auto first = co_await race(ticket_after(1ms, 7), sleep_for(10s));
    co_return first.index() == 0 ? std::get<0>(first).number : -1;
  };
  EXPECT_EQ(run(raced()), 7);
}

// Whether the current executor serialises its handlers, seen from inside a side.
asio::awaitable<bool> on_strand() { co_return is_strand(co_await asio::this_coro::executor); }

// Whether a side runs on the caller's own strand, i.e. the race did not hop.
asio::awaitable<bool> sides_on_callers_strand() {
  const auto caller = co_await asio::this_coro::executor;
  auto in_place = [](asio::any_io_executor expected) -> asio::awaitable<bool> {
    co_return co_await asio::this_coro::executor == expected;
  };
  auto first = co_await race(in_place(caller), sleep_for(10s));
  co_return first.index() == 0 && std::get<0>(first);
}

TEST_F(RaceTest, SidesRunOnAStrandWhateverTheCallerRunsOn) {
  // The fixture's run() starts on the bare multi-thread executor.
  auto bare = []() -> asio::awaitable<bool> {
    EXPECT_FALSE(is_strand(co_await asio::this_coro::executor));
    auto first = co_await race(on_strand(), sleep_for(10s));
    co_return first.index() == 0 && std::get<0>(first);
  };
  EXPECT_TRUE(run(bare()));
  auto strand = asio::make_strand(runtime_.executor());
  EXPECT_TRUE(spawn_future(strand, sides_on_callers_strand()).get());
}

// Both sides wake at the same instant, so they end on the two worker threads at about the
// same time; each side's timer lives in its own frame. Without a strand, the winner's
// cancellation of the loser runs on one thread while the loser completes and frees that
// frame on the other, which the address sanitizer reports as a use after free.
asio::awaitable<void> wake_at(Steady::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> photo_finishes(int rounds) {
  int ended = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto at = Steady::now() + 20us;
    (void)co_await race(wake_at(at), wake_at(at));
    ++ended;
  }
  co_return ended;
}

TEST(RaceStressTest, SimultaneousEndsOnTwoThreadsAreSerialised) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  ASSERT_TRUE(runtime.start().has_value());
  constexpr int kRacers = 4;
  constexpr int kRounds = 3000;
  std::vector<std::future<int>> racers;
  for (int i = 0; i < kRacers; ++i) racers.push_back(spawn_future(runtime.executor(), photo_finishes(kRounds)));
  for (auto& r : racers) EXPECT_EQ(r.get(), kRounds);
}

}  // namespace
}  // namespace kyr::core
