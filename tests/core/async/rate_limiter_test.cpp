#include "core/async/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace kyr::core {
namespace {

// A clock the test moves by hand; starts well after the epoch.
struct ManualClock {
  std::shared_ptr<std::atomic<std::uint64_t>> ns = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000'000ULL);
  RateLimiter::Clock fn() const {
    return [n = ns] { return n->load(); };
  }
  void advance(std::uint64_t by) { ns->fetch_add(by); }
  void set(std::uint64_t to) { ns->store(to); }
};

std::uint64_t drain(RateLimiter& limiter, std::uint64_t limit = 10'000'000) {
  std::uint64_t granted = 0;
  while (granted < limit && limiter.try_acquire()) ++granted;
  return granted;
}

TEST(RateLimiter, FullBucketGrantsTheBurstThenRefusesUntilRefilled) {
  ManualClock clock;
  RateLimiter limiter(1000, clock.fn());
  EXPECT_EQ(drain(limiter), 1000U);
  EXPECT_FALSE(limiter.try_acquire());

  // 1 ms at 1000/s is exactly one token.
  clock.advance(1'000'000);
  EXPECT_TRUE(limiter.try_acquire());
  EXPECT_FALSE(limiter.try_acquire());

  // Half a token is not enough, but the time keeps counting across refusals.
  clock.advance(500'000);
  EXPECT_FALSE(limiter.try_acquire());
  clock.advance(500'000);
  EXPECT_TRUE(limiter.try_acquire());
}

TEST(RateLimiter, RefillIsCappedAtCapacityAndAtOneHour) {
  ManualClock clock;
  RateLimiter limiter(1000, clock.fn());
  drain(limiter);
  clock.advance(10ULL * 3600 * 1'000'000'000ULL);
  EXPECT_EQ(drain(limiter), 1000U);

  // At 1 token/s an idle day refills like one hour, capped at the single-token burst.
  ManualClock slow_clock;
  RateLimiter slow(1, slow_clock.fn());
  EXPECT_TRUE(slow.try_acquire());
  EXPECT_FALSE(slow.try_acquire());
  slow_clock.advance(24ULL * 3600 * 1'000'000'000ULL);
  EXPECT_TRUE(slow.try_acquire());
  EXPECT_FALSE(slow.try_acquire());
}

TEST(RateLimiter, ClockSteppingBackAddsNothingUntilItPassesTheLastTake) {
  ManualClock clock;
  RateLimiter limiter(1000, clock.fn());
  drain(limiter);
  const std::uint64_t taken_at = clock.ns->load();
  clock.set(taken_at - 5'000'000'000ULL);
  EXPECT_FALSE(limiter.try_acquire());
  clock.set(taken_at + 999'999);
  EXPECT_FALSE(limiter.try_acquire());
  clock.set(taken_at + 1'000'000);
  EXPECT_TRUE(limiter.try_acquire());
}

TEST(RateLimiter, RateLimits) {
  struct Case {
    std::uint64_t rate;
    std::uint64_t capacity;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{RateLimiter::kMaxRate, RateLimiter::kMaxRate},
                       Case{RateLimiter::kMaxRate + 1, RateLimiter::kMaxRate},
                       Case{~0ULL, RateLimiter::kMaxRate}}) {
    SCOPED_TRACE(c.rate);
    ManualClock clock;
    RateLimiter limiter(c.rate, clock.fn());
    EXPECT_EQ(limiter.capacity(), c.capacity);
    EXPECT_EQ(limiter.stored_micro_tokens(), c.capacity * RateLimiter::kMicroPerToken);
    EXPECT_EQ(limiter.try_acquire(), c.capacity > 0);
    // A huge rate never wraps: after an hour the bucket is full, not empty.
    clock.advance(RateLimiter::kMaxElapsedNs);
    EXPECT_EQ(limiter.try_acquire(), c.capacity > 0);
  }
}

TEST(RateLimiter, ConcurrentTakersNeverExceedTheBucket) {
  ManualClock clock;
  auto limiter = RateLimiter::create(5000, clock.fn());
  std::atomic<std::uint64_t> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 2000; ++n)
        if (limiter->try_acquire()) granted.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  // The clock stood still: no refill, so never more than the burst.
  EXPECT_LE(granted.load(), 5000U);
  EXPECT_GT(granted.load(), 0U);
}

TEST(RateLimiter, WallClockDefault) {
  RateLimiter limiter(1);
  EXPECT_TRUE(limiter.try_acquire());
  EXPECT_FALSE(limiter.try_acquire());
  EXPECT_GT(RateLimiter::wall_clock_ns(), 1'600'000'000ULL * 1'000'000'000ULL);
}

// Waiters take a shared bucket's tokens in the order they came, whenever they poll: the
// first in line takes the next token, a newcomer waits behind them even when a token is
// there, and one that leaves passes its place on.
TEST(RateTurns, WaitersTakeTokensInArrivalOrderAndNewcomersQueueBehind) {
  ManualClock clock;
  RateLimiter limiter(1000, clock.fn());
  auto turns = std::make_shared<RateTurns>();
  EXPECT_TRUE(turns->try_now(limiter)) << "nobody waits: a token at once";
  while (turns->try_now(limiter)) {
  }
  auto first = std::make_unique<RateTurns::Turn>(turns);
  auto second = std::make_unique<RateTurns::Turn>(turns);
  auto third = std::make_unique<RateTurns::Turn>(turns);
  EXPECT_EQ(turns->waiting(), 3U);
  EXPECT_FALSE(first->try_take(limiter)) << "no token yet";

  clock.advance(3'000'000);  // three tokens
  EXPECT_FALSE(turns->try_now(limiter)) << "a newcomer may not pass those waiting";
  EXPECT_FALSE(third->try_take(limiter));
  EXPECT_FALSE(second->try_take(limiter));
  EXPECT_TRUE(first->try_take(limiter));
  EXPECT_FALSE(first->try_take(limiter)) << "one token per turn";
  EXPECT_TRUE(second->try_take(limiter));

  third.reset();  // leaves with its token unused
  EXPECT_EQ(turns->waiting(), 0U);
  EXPECT_TRUE(turns->try_now(limiter)) << "the token the leaver did not take";
  first.reset();
  second.reset();
  EXPECT_EQ(turns->waiting(), 0U) << "turns that took their token are already out of line";

  // A waiter in the middle leaving keeps the others' order.
  while (turns->try_now(limiter)) {
  }
  auto a = std::make_unique<RateTurns::Turn>(turns);
  auto b = std::make_unique<RateTurns::Turn>(turns);
  auto c = std::make_unique<RateTurns::Turn>(turns);
  b.reset();
  clock.advance(1'000'000);
  EXPECT_FALSE(c->try_take(limiter));
  EXPECT_TRUE(a->try_take(limiter));
  clock.advance(1'000'000);
  EXPECT_TRUE(c->try_take(limiter));
}

// Under contention from several threads polling at once, every waiter is served and no
// token is handed out twice.
TEST(RateTurns, ManyPollingThreadsAreEachServedOnce) {
  RateLimiter limiter(2000);
  while (limiter.try_acquire()) {
  }
  auto turns = std::make_shared<RateTurns>();
  constexpr int kThreads = 8;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        if (turns->try_now(limiter)) {
          served.fetch_add(1);
          continue;
        }
        RateTurns::Turn turn(turns);
        while (!turn.try_take(limiter)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        served.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), kThreads * 5);
  EXPECT_EQ(turns->waiting(), 0U);
}

}  // namespace
}  // namespace kyr::core
