#include "core/runtime/process/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <thread>

#include "core/runtime/process/child_test_support.hpp"
#include "core/runtime/process/restart.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "support/reachable_fixtures.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Supervise : public core::testing::RuntimeFixture {
 protected:
  SharedProcessHandle make(std::optional<ChildProcess> child) {
    module_ = std::make_shared<ProcessModuleHandle>(id_, std::nullopt, std::move(child), nullptr);
    module_->supervisor->policy()->use_clock(clock_);
    return std::make_shared<LockedProcessHandle>(module_);
  }
  std::future<void> start(SharedProcessHandle handle) {
    return asio::co_spawn(runtime_.executor(), supervision_task(id_, std::nullopt, std::move(handle), records_),
                          asio::use_future);
  }
  SupervisionState state() { return run(module_->supervisor->current()); }
  void set_state(SupervisionState s) {
    auto move = [](std::shared_ptr<ModuleSupervisor> sup, SupervisionState to) -> asio::awaitable<int> {
      co_await sup->transition_to(to);
      co_return 0;
    };
    (void)run(move(module_->supervisor, s));
  }
  // Moves time on until the task has ended (its back-off sleeps on this clock).
  bool ends(std::future<void>& task) {
    for (int i = 0; i < 400; ++i) {
      if (task.wait_for(50ms) == std::future_status::ready) return true;
      clock_->advance(1s);
    }
    return false;
  }

  const ModuleId id_{"sup", "1.0.0", "a"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<LaunchRecords> records_ = std::make_shared<LaunchRecords>();
  std::shared_ptr<ProcessModuleHandle> module_;
};

TEST_F(Supervise, WithoutAChildThereIsNothingToWatch) {
  auto task = start(make(std::nullopt));
  ASSERT_TRUE(ends(task));
  EXPECT_EQ(state(), SupervisionState::Starting);
}

// What an exit leads to, by the supervision state and the policy at that moment.
TEST_F(Supervise, AnExitIsJudgedByTheStateAndThePolicy) {
  using L = runtime::ModuleLifecycleState;
  struct Case {
    const char* name;
    SupervisionState before;
    int earlier_restarts;
    bool record;
    SupervisionState after;
    std::uint32_t restarts_after;
    L lifecycle_after;
    // In the last error after the kill, beside the crash itself; none for an expected exit.
    std::optional<std::string> error_says;
  };
  const Case cases[] = {
      {"stopped on purpose", SupervisionState::Stopped, 0, true, SupervisionState::Stopped, 0, L::Stopped,
       std::nullopt},
      {"given up already", SupervisionState::Failed, 0, true, SupervisionState::Failed, 0, L::Failed, std::nullopt},
      // Given up while READY: the module reads FAILED, not READY.
      {"rate limit reached", SupervisionState::Running, 5, true, SupervisionState::Failed, 5, L::Failed,
       "restart rate limit exceeded after 5 restarts"},
      {"record gone", SupervisionState::Running, 0, false, SupervisionState::Failed, 1, L::Failed,
       "no metadata found for module restart"},
      // The record names a program that does not exist: the restart fails.
      {"restart fails", SupervisionState::Running, 0, true, SupervisionState::Failed, 1, L::Failed,
       "restart failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records_ = std::make_shared<LaunchRecords>();
    if (c.record) {
      auto manifest = std::make_shared<tarn::TarnManifest>();
      manifest->module.name = "sup";
      records_->insert(id_, ModuleLaunchRecord{"/nonexistent/sup", manifest, "/nonexistent/sup", std::nullopt});
    }
    auto child = testing::start_sleeper(runtime_.executor());
    auto handle = make(child);
    (void)module_->supervisor->lifecycle()->transition(L::Initializing);
    if (c.before != SupervisionState::Running) set_state(SupervisionState::Running);
    set_state(c.before);
    for (int i = 0; i < c.earlier_restarts; ++i) module_->supervisor->policy()->record_restart();
    auto task = start(handle);
    ASSERT_TRUE(child.signal_group(SIGKILL).has_value());
    ASSERT_TRUE(ends(task));
    EXPECT_EQ(state(), c.after);
    EXPECT_EQ(module_->supervisor->policy()->restart_count(), c.restarts_after);
    EXPECT_EQ(module_->supervisor->lifecycle()->state(), c.lifecycle_after)
        << runtime::lifecycle_state_name(module_->supervisor->lifecycle()->state());
    const auto error = module_->supervisor->last_error();
    if (!c.error_says) {
      EXPECT_FALSE(error) << error->text;
      continue;
    }
    ASSERT_TRUE(error);
    // The crash by its process id and its signal, then what supervision made of it.
    EXPECT_TRUE(error->text.starts_with(fmt::format("pid {} killed by signal 9 (SIGKILL)", child.process_group())))
        << error->text;
    EXPECT_NE(error->text.find(*c.error_says), std::string::npos) << error->text;
  }
}

// The back-off runs on the policy's clock: the module stays RESTARTING (its lifecycle
// Degraded) until that much time has passed.
TEST_F(Supervise, BackOffHoldsTheModuleRestarting) {
  auto child = testing::start_sleeper(runtime_.executor());
  auto handle = make(child);
  (void)module_->supervisor->lifecycle()->transition(runtime::ModuleLifecycleState::Initializing);
  set_state(SupervisionState::Running);
  auto task = start(handle);
  ASSERT_TRUE(child.signal_group(SIGKILL).has_value());
  for (int i = 0; i < 400 && state() != SupervisionState::Restarting; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state(), SupervisionState::Restarting);
  EXPECT_EQ(module_->supervisor->lifecycle()->state(), runtime::ModuleLifecycleState::Degraded);
  EXPECT_EQ(task.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(module_->supervisor->policy()->last_backoff_secs(), 1u);
  // No record: once the back-off has passed the module is given up.
  ASSERT_TRUE(ends(task));
  EXPECT_EQ(state(), SupervisionState::Failed);
  EXPECT_EQ(module_->supervisor->lifecycle()->state(), runtime::ModuleLifecycleState::Failed);
}

}  // namespace
}  // namespace kyr::core::process

namespace kyr::core::process {
namespace {

// A replacement that cannot be initialised is not left running: here the module was
// never initialised, so there is no context to give the new process.
TEST_F(Supervise, ARestartThatCannotInitialiseKillsTheReplacement) {
  if (auto abi = landlock_abi_version(); !abi) GTEST_SKIP() << "module processes need Landlock: " << abi.error();
  const ModuleId id{"echo", "1.0.0", "restart"};
  auto manifest = std::make_shared<tarn::TarnManifest>();
  manifest->module.name = "echo";
  const std::string program = (::kyr::test::reachable_process_fixtures() / "process_fixture").string();
  module_ = std::make_shared<ProcessModuleHandle>(id, std::nullopt, std::nullopt, nullptr);
  auto handle = std::make_shared<LockedProcessHandle>(module_);
  auto restarted = run(restart_module_process(id, ModuleLaunchRecord{program, manifest, program, std::nullopt}, handle,
                                              std::nullopt));
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().to_string(), "Runtime error: Module echo@1.0.0/restart has no cached init context for restart");
  ASSERT_TRUE(module_->child.has_value());
  EXPECT_TRUE(module_->child->exited()) << "the replacement was killed and reaped";
}

}  // namespace
}  // namespace kyr::core::process

namespace kyr::core::process {
namespace {

// The spawn's texts name a restart in the interpreter form only; either way nothing was
// started and the handle keeps what it had.
TEST_F(Supervise, ARestartWhoseScratchDirCannotBeMadeSaysSo) {
  if (auto abi = landlock_abi_version(); !abi) GTEST_SKIP() << "module processes need Landlock: " << abi.error();
  const ModuleId id{"echo", "1.0.0", "scratch"};
  auto manifest = std::make_shared<tarn::TarnManifest>();
  manifest->module.name = "echo";
  struct Case {
    std::optional<std::string> script;
    const char* prefix;
  };
  const Case cases[] = {
      {std::nullopt, "Module load failed: Failed to create scratch dir for module echo@1.0.0/scratch: "},
      {std::string("/srv/app.py"), "Module load failed: Failed to create scratch dir for module echo@1.0.0/scratch restart: "},
  };
  for (const auto& c : cases) {
    module_ = std::make_shared<ProcessModuleHandle>(id, std::nullopt, std::nullopt, nullptr);
    auto handle = std::make_shared<LockedProcessHandle>(module_);
    auto restarted = run(restart_module_process(id, ModuleLaunchRecord{"/srv/app", manifest, "/bin/true", c.script},
                                                handle, std::filesystem::path("/proc/1/nope/scratch")));
    ASSERT_FALSE(restarted.has_value());
    EXPECT_TRUE(restarted.error().to_string().starts_with(c.prefix)) << restarted.error().to_string();
    EXPECT_FALSE(module_->child.has_value());
  }
}

}  // namespace
}  // namespace kyr::core::process
