// How much of a module's output the host logs: lines and bytes per second, both streams
// together, drops counted and reported a second after the first.
#include "core/runtime/process/module_output_limiter.hpp"

#include <gtest/gtest.h>

namespace kyr::core::process {
namespace {

using namespace std::chrono_literals;
using Verdict = ModuleOutputLimiter::Verdict;

// A first drop is counted in both drop fields, so logged plus dropped equals the number of lines
// offered.
struct Admitted {
  std::uint64_t logged = 0;
  std::uint64_t dropped = 0;
  std::uint64_t first_drops = 0;
};

// DropFirst falls through to Drop because it is a drop like the others, marked as the one that
// starts a report.
Admitted admit(ModuleOutputLimiter& limiter, int lines, std::size_t size) {
  Admitted out;
  for (int i = 0; i < lines; ++i) {
    switch (limiter.admit(size)) {
      case Verdict::Log: ++out.logged; break;
      case Verdict::DropFirst: ++out.first_drops; [[fallthrough]];
      case Verdict::Drop: ++out.dropped; break;
    }
  }
  return out;
}

TEST(ModuleOutputLimiter, EachBudgetBoundsWhatIsLoggedInASecond) {
  struct Case {
    std::string what;
    ModuleOutputLimits limits;
    int lines;
    std::size_t size;
    std::uint64_t logged;
  };
  // With 10000 bytes a second and lines of 1000, ten lines pass before the byte budget ends them.
  // A limit of 0 switches that budget off. A line of 101 bytes never fits a budget of 100, so none
  // is logged, not even with a full budget.
  const std::vector<Case> cases = {
      {"short lines: the line budget", {.lines_per_second = 100, .bytes_per_second = 1 << 20}, 1000, 10, 100},
      {"long lines: the byte budget", {.lines_per_second = 1000, .bytes_per_second = 10000}, 1000, 1000, 10},
      {"no limit", {.lines_per_second = 0, .bytes_per_second = 0}, 5000, 200, 5000},
      {"a line longer than the byte budget", {.lines_per_second = 0, .bytes_per_second = 100}, 3, 101, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock moves when the test advances it and not otherwise, so no budget refills while a
    // batch is being offered.
    auto clock = std::make_shared<ManualClock>();
    ModuleOutputLimiter limiter(c.limits, clock);
    const auto first = admit(limiter, c.lines, c.size);
    EXPECT_EQ(first.logged, c.logged);
    EXPECT_EQ(first.dropped, c.lines - c.logged);
    EXPECT_EQ(first.first_drops, first.dropped > 0 ? 1U : 0U);
    // A second later the budgets are whole again.
    clock->advance(1s);
    EXPECT_EQ(admit(limiter, c.lines, c.size).logged, c.logged);
  }
}

TEST(ModuleOutputLimiter, DropsAreReportedOnceASecondAfterTheFirst) {
  auto clock = std::make_shared<ManualClock>();
  ModuleOutputLimiter limiter({.lines_per_second = 10, .bytes_per_second = 0}, clock);
  // A zero means that nothing was dropped and no report is pending, while nullopt, seen further
  // down, means that drops are waiting for their second to pass.
  EXPECT_EQ(limiter.take_report(), std::optional<std::uint64_t>(0));
  (void)admit(limiter, 10, 1);
  EXPECT_EQ(limiter.take_report(), std::optional<std::uint64_t>(0));
  // The ten lines before used up the whole budget and the clock has not moved, so all 25 are
  // dropped.
  const auto first = admit(limiter, 25, 1);
  EXPECT_EQ(first.dropped, 25U);
  EXPECT_EQ(limiter.report_due(), clock->now() + 1s);
  clock->advance(500ms);
  EXPECT_EQ(limiter.take_report(), std::nullopt);  // not yet due
  (void)admit(limiter, 5, 1);                      // five of the half second's budget
  clock->advance(500ms);
  // Still 25: the five lines offered at the half second fitted the refilled part of the budget and
  // added no drop.
  EXPECT_EQ(limiter.take_report(), std::optional<std::uint64_t>(25));
  // The next drop starts a new report.
  const auto next = admit(limiter, 20, 1);
  EXPECT_EQ(next.first_drops, 1U);
  clock->advance(1s);
  // Compared with the batch's own count, so the 25 already reported must not appear a second time.
  EXPECT_EQ(limiter.take_report(), std::optional<std::uint64_t>(next.dropped));
}

}  // namespace
}  // namespace kyr::core::process
