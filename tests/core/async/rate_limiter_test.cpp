#include "core/async/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace kyr::core
