/*
 * Checks how a supervisor's state changes carry over to the lifecycle cell it shares with its
 * creator. Each table row prepares a cell, asks the supervisor for one move and then reads both
 * states, since the two may differ when the cell refuses.
 */
#include "core/runtime/process/supervision.hpp"

#include <gtest/gtest.h>

#include "support/manual_io.hpp"

namespace kyr::core::process {
namespace {

using runtime::ModuleLifecycle;
using runtime::ModuleLifecycleState;
using S = ModuleLifecycleState;

class Supervision : public core::testing::ManualIo {};

// Brings a fresh cell to `target` along allowed moves.
std::shared_ptr<ModuleLifecycle> cell_in(S target) {
  // A new cell is in Loading, so that target needs no move. The others list their moves in order,
  // because the cell refuses jumps: Ready is reached through Initializing.
  auto cell = std::make_shared<ModuleLifecycle>();
  const std::vector<S> path = [&]() -> std::vector<S> {
    switch (target) {
      case S::Loading: return {};
      case S::Initializing: return {S::Initializing};
      case S::Ready: return {S::Initializing, S::Ready};
      case S::Degraded: return {S::Initializing, S::Ready, S::Degraded};
      case S::ShuttingDown: return {S::ShuttingDown};
      case S::Stopped: return {S::ShuttingDown, S::Stopped};
      case S::Failed: return {S::Failed};
    }
    // Reached only by a value outside the enumeration; the named states return above.
    return {};
  }();
  for (auto s : path) EXPECT_TRUE(cell->transition(s).has_value());
  EXPECT_EQ(cell->state(), target);
  return cell;
}

TEST_F(Supervision, EachStateDrivesTheLifecycleCell) {
  struct Case {
    S cell_before;
    SupervisionState next;
    S cell_after;
  };
  // Ready with Failed takes two moves in the cell, ShuttingDown and then Failed. A cell in Failed
  // keeps that state when the supervisor stops.
  const Case cases[] = {
      {S::Initializing, SupervisionState::Running, S::Ready},
      {S::Loading, SupervisionState::Running, S::Loading},  // refused by the cell, dropped
      {S::Ready, SupervisionState::Restarting, S::Degraded},
      {S::Degraded, SupervisionState::Failed, S::Failed},  // through ShuttingDown
      {S::Ready, SupervisionState::Failed, S::Failed},      // given up while serving: through ShuttingDown
      {S::Initializing, SupervisionState::Failed, S::Failed},
      {S::Ready, SupervisionState::Stopped, S::Stopped},    // ShuttingDown, then Stopped
      {S::ShuttingDown, SupervisionState::Stopped, S::Stopped},
      {S::Stopped, SupervisionState::Stopped, S::Stopped},
      {S::Failed, SupervisionState::Stopped, S::Failed},
      {S::Loading, SupervisionState::Starting, S::Initializing},
  };
  for (const auto& c : cases) {
    ModuleSupervisor supervisor(cell_in(c.cell_before));
    drive(supervisor.transition_to(c.next));
    EXPECT_EQ(supervisor.lifecycle()->state(), c.cell_after)
        << runtime::lifecycle_state_name(c.cell_before) << " -> " << supervision_state_name(c.next);
    // The supervisor takes the new state even where the cell did not follow: in the Loading row it
    // reads Running while the cell stays in Loading.
    EXPECT_EQ(drive(supervisor.current()), c.next);
  }
}

// Construction leaves the cell in Loading; only an explicit move to Starting takes it to
// Initializing, as the table above shows.
TEST_F(Supervision, StartsInStartingWithoutAskingTheCell) {
  ModuleSupervisor supervisor(std::make_shared<ModuleLifecycle>());
  EXPECT_EQ(drive(supervisor.current()), SupervisionState::Starting);
  EXPECT_EQ(supervisor.lifecycle()->state(), S::Loading);
  EXPECT_EQ(supervision_state_name(SupervisionState::Restarting), "RESTARTING");
}

}  // namespace
}  // namespace kyr::core::process
