#include "core/runtime/process/restart_policy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kyr::core::process {
namespace {

using namespace std::chrono_literals;

// A clock the test sets to any reading, earlier ones included.
class SetClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override { return now_; }
  boost::asio::awaitable<void> sleep_until(TimePoint) override { co_return; }
  TimePoint now_ = TimePoint{} + 1h;
};

struct Crash {
  std::chrono::seconds after;                      // since the previous crash was judged
  std::optional<std::chrono::seconds> delay;       // what should_restart answers
  std::uint32_t count_after;                       // once record_restart ran (when allowed)
};

void run_crashes(const std::vector<Crash>& crashes) {
  auto clock = std::make_shared<SetClock>();
  RestartPolicy policy(clock);
  int i = 0;
  for (const auto& c : crashes) {
    clock->now_ += c.after;
    const auto delay = policy.should_restart();
    EXPECT_EQ(delay, c.delay) << "crash " << i;
    if (delay) {
      EXPECT_EQ(policy.record_restart(), *delay) << "crash " << i;
      EXPECT_EQ(policy.last_backoff_secs(), static_cast<std::uint32_t>(delay->count()));
    }
    EXPECT_EQ(policy.restart_count(), c.count_after) << "crash " << i;
    ++i;
  }
}

TEST(RestartPolicy, BackOffDoublesToSixteenThenRefuses) {
  run_crashes({{0s, 1s, 1}, {1s, 2s, 2}, {2s, 4s, 3}, {4s, 8s, 4}, {8s, 16s, 5}, {16s, std::nullopt, 5},
               {1s, std::nullopt, 5}});
}

TEST(RestartPolicy, WindowCountsFromTheMostRecentRestart) {
  // Restarts 50 s apart never reset the count, though the module ran far longer in all.
  run_crashes({{0s, 1s, 1}, {50s, 2s, 2}, {50s, 4s, 3}, {50s, 8s, 4}, {50s, 16s, 5}, {50s, std::nullopt, 5}});
}

TEST(RestartPolicy, SixtySecondsAfterTheLastRestartStartsAfresh) {
  // Exactly 60 s counts as outside; the count then reads 0 until the restart is recorded.
  run_crashes({{0s, 1s, 1}, {1s, 2s, 2}, {60s, 1s, 1}, {59s, 2s, 2}});
  auto clock = std::make_shared<SetClock>();
  RestartPolicy policy(clock);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(policy.should_restart());
    policy.record_restart();
  }
  EXPECT_FALSE(policy.should_restart());
  clock->now_ += 60s;
  EXPECT_EQ(policy.should_restart(), std::optional(1s));
  EXPECT_EQ(policy.restart_count(), 0u);
  EXPECT_EQ(policy.last_backoff_secs(), 0u);
}

TEST(RestartPolicy, AClockReadingBeforeTheWindowIsNoTimePassed) {
  auto clock = std::make_shared<SetClock>();
  RestartPolicy policy(clock);
  policy.record_restart();
  clock->now_ -= 10min;
  EXPECT_EQ(policy.should_restart(), std::optional(2s));
}

}  // namespace
}  // namespace kyr::core::process
