/*
 * Checks the lifecycle cell's moves pair by pair, its refusal text and log lines, what a
 * subscriber receives, how an invalid stored byte reads, and that racing moves cannot both
 * succeed. Tests build their own cells, so no cell state passes from one test to another. The pair
 * test brings a fresh cell to its starting state through real transitions, tries one more move and
 * compares the outcome with its own table. Log checks need the capture to exist before the calls
 * they look at.
 */
#include "core/runtime/lifecycle/module_lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "core/log/log_capture.hpp"

namespace kyr::core::runtime {
namespace {

using S = ModuleLifecycleState;
// Both loops of the pair test run over this list, giving 7 x 7 = 49 pairs. A state missing here
// would go untested without any failure.
constexpr std::array kAll = {S::Loading, S::Initializing, S::Ready, S::Degraded, S::ShuttingDown, S::Stopped, S::Failed};

// Drives a fresh cell to `state` along allowed moves.
void drive_to(const ModuleLifecycle& cell, S state) {
  // Paths start from Loading, the state of a new cell, which is why its own path is empty.
  // Degraded takes three moves, since it is reached only from Ready, and Ready only from
  // Initializing or Degraded.
  static const std::map<S, std::vector<S>> paths = {
      {S::Loading, {}},
      {S::Initializing, {S::Initializing}},
      {S::Ready, {S::Initializing, S::Ready}},
      {S::Degraded, {S::Initializing, S::Ready, S::Degraded}},
      {S::ShuttingDown, {S::ShuttingDown}},
      {S::Stopped, {S::ShuttingDown, S::Stopped}},
      {S::Failed, {S::Failed}},
  };
  // A failed ASSERT leaves only this helper: the calling test is marked as failed but goes on.
  for (S s : paths.at(state)) ASSERT_TRUE(cell.transition(s).has_value());
  ASSERT_EQ(cell.state(), state);
}

TEST(ModuleLifecycle, EveryPairFollowsTheTable) {
  // Rows: from; the set of allowed targets.
  const std::map<S, std::vector<S>> allowed = {
      {S::Loading, {S::Initializing, S::ShuttingDown, S::Failed}},
      {S::Initializing, {S::Ready, S::ShuttingDown, S::Failed}},
      {S::Ready, {S::Degraded, S::ShuttingDown}},
      {S::Degraded, {S::Ready, S::ShuttingDown}},
      {S::ShuttingDown, {S::Stopped, S::Failed}},
      {S::Stopped, {}},
      {S::Failed, {}},
  };
  for (S from : kAll) {
    for (S to : kAll) {
      // A new cell for each pair, because an allowed move changes the state and would spoil the
      // start of the next pair.
      ModuleLifecycle cell;
      drive_to(cell, from);
      const auto& targets = allowed.at(from);
      // No row lists its own state, so a move to the same state, such as Ready to Ready, is
      // expected to be refused.
      const bool ok = std::find(targets.begin(), targets.end(), to) != targets.end();
      auto result = cell.transition(to);
      SCOPED_TRACE(fmt::format("{} -> {}", lifecycle_state_name(from), lifecycle_state_name(to)));
      EXPECT_EQ(result.has_value(), ok);
      if (ok) {
        EXPECT_EQ(cell.state(), to);
      } else {
        ASSERT_FALSE(result.has_value());
        // The error carries both state names as text, so they are compared with
        // lifecycle_state_name and not with the enum values.
        const auto* p = result.error().get_if<CoreError::InvalidStateTransition>();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->from, lifecycle_state_name(from));
        EXPECT_EQ(p->to, lifecycle_state_name(to));
        // A refusal must have no side effect: the cell still holds the state it was driven to.
        EXPECT_EQ(cell.state(), from);
      }
    }
  }
}

TEST(ModuleLifecycle, RefusalTextAndLogLines) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  ModuleLifecycle cell;
  EXPECT_EQ(cell.state(), S::Loading);
  // Ready can follow Initializing or Degraded but not Loading, so this first move is refused.
  auto refused = cell.transition(S::Ready);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Invalid state transition: LOADING -> READY");
  auto rejected = capture.sink().find("State transition rejected");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->field("current")->to_string(), "LOADING");
  EXPECT_EQ(rejected->field("target")->to_string(), "READY");

  // The refused move left the cell in Loading, which is why the log line below names LOADING as
  // its start.
  ASSERT_TRUE(cell.transition(S::ShuttingDown).has_value());
  auto moved = capture.sink().find("Module lifecycle state transition");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->target, "kyr_core::runtime::lifecycle");
  EXPECT_EQ(moved->field("from")->to_string(), "LOADING");
  EXPECT_EQ(moved->field("to")->to_string(), "SHUTTING_DOWN");
}

TEST(ModuleLifecycle, ASubscriberSeesLaterStatesOnly) {
  ModuleLifecycle cell;
  ASSERT_TRUE(cell.transition(S::Initializing).has_value());
  // Subscribing after the move to Initializing means that state is not delivered. The first
  // receive gives Ready and the second finds nothing.
  auto receiver = cell.subscribe();
  ASSERT_TRUE(cell.transition(S::Ready).has_value());
  auto got = receiver.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, S::Ready);
  EXPECT_FALSE(receiver.try_recv().has_value());
}

TEST(ModuleLifecycle, AnOutOfRangeByteReadsFailedWithAWarningEachRead) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  ModuleLifecycle cell;
  // The value 9 lies outside the seven states, which only a raw store can bring about. The two
  // reads below must each log once, hence the count of 2.
  cell.store_raw_for_testing(9);
  EXPECT_EQ(cell.state(), S::Failed);
  EXPECT_EQ(cell.state(), S::Failed);
  EXPECT_EQ(capture.sink().count("Invalid ModuleLifecycleState value, defaulting to Failed"), 2u);
  EXPECT_EQ(capture.sink().find("Invalid ModuleLifecycleState value, defaulting to Failed")->field("value")->to_string(),
            "9");
  // A cell that reads as Failed behaves as Failed: it allows no further move.
  EXPECT_FALSE(cell.transition(S::Stopped).has_value());
}

TEST(ModuleLifecycle, RacingTransitionsFromOneStateHaveExactlyOneWinner) {
  // Neither target can follow the other, so a second success would mean a lost update.
  constexpr int kThreads = 4;
  // Two threads go for each target, so equal moves compete as well: once Ready is reached, a
  // second move to Ready is also refused.
  const std::array<S, kThreads> targets = {S::Ready, S::Failed, S::Ready, S::Failed};
  for (int round = 0; round < 100; ++round) {
    ModuleLifecycle cell;
    ASSERT_TRUE(cell.transition(S::Initializing).has_value());
    // The barrier lets the threads go together, so that their transitions are likely to overlap.
    // The rounds repeat this 100 times.
    std::barrier start(kThreads);
    std::array<std::optional<Result<void>>, kThreads> results;
    {
      // The jthreads join when this vector is destroyed at the closing brace, so the results are
      // complete before they are read below. The barrier and the results are declared outside
      // because the threads refer to them.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          results[t] = cell.transition(targets[t]);
        });
      }
    }
    int winners = 0;
    S winner = S::Initializing;
    for (int t = 0; t < kThreads; ++t) {
      // The arrow goes through the optional, so this asks whether the transition succeeded, not
      // whether the slot was filled.
      if (results[t]->has_value()) {
        ++winners;
        winner = targets[t];
      }
    }
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(cell.state(), winner);
    for (int t = 0; t < kThreads; ++t) {
      if (results[t]->has_value()) continue;
      const auto* p = results[t]->error().get_if<CoreError::InvalidStateTransition>();
      ASSERT_NE(p, nullptr);
      // A loser names the state it validated: the shared start, or the winner's when
      // it read after the win.
      EXPECT_TRUE(p->from == "INITIALIZING" || p->from == lifecycle_state_name(winner)) << p->from;
      EXPECT_EQ(p->to, lifecycle_state_name(targets[t]));
    }
  }
}

}  // namespace
}  // namespace kyr::core::runtime
