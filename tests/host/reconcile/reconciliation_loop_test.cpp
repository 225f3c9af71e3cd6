/*
 * Drives the reconciliation loop, the startup run and the status file. The loop waits on a
 * ManualClock, so a test moves it from tick to tick with `advance`, while `eventually` polls in
 * real time for what the loop's task has done. Results are read from the captured log, the
 * registry double's call counter, the ReconciliationTotals and the process-wide metrics. A test
 * waits for one cycle's effect before it advances again, which keeps the cycles apart. Counters in
 * the metrics outlive a test, so they are compared as differences.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "core/async/task.hpp"
#include "core/log/log_capture.hpp"
#include "core/metrics/registry.hpp"
#include "host/reconcile/reconcile_metrics.hpp"
#include "host/reconcile/reconciliation_loop.hpp"
#include "host/reconcile/status_file.hpp"
#include "host/reconcile/reconcile_fixture.hpp"

namespace kyr::host::reconcile_test {
namespace {

using namespace std::chrono_literals;

// Waits in real time, not on the ManualClock. The check after the loop catches a condition that
// came true during the final sleep.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 30s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A sample of the process registry's exposition; -1 when the metric is not there.
double metric(std::string_view name) {
  std::istringstream text(core::metrics::default_registry().encode());
  for (std::string line; std::getline(text, line);) {
    // The added space makes the match whole: asked for "up", a line "uptime 3" is passed over, and
    // so is a labelled sample, whose name is followed by a brace.
    if (line.starts_with(std::string(name) + " ")) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

class ReconciliationLoopTest : public ReconcileFixture {
 protected:
  void TearDown() override {
    stop();
    ReconcileFixture::TearDown();
  }

  // The body takes copies of the host pointer and the settings, so a change to settings_ after
  // this has no effect; the clock and the totals stay shared through their pointers.
  void start() {
    settings_.clock = clock_;
    settings_.totals = totals_;
    auto body = [host = host_, settings = settings_](core::CancellationToken t) -> boost::asio::awaitable<void> {
      return run_reconciliation_loop(host, std::move(t), settings);
    };
    task_ = core::spawn_task(runtime_.executor(), "reconciliation_loop", token_, std::move(body));
  }

  // Cancels before it joins, as the join would otherwise wait on a loop that keeps ticking. It
  // also runs from TearDown, so a task that is not valid is passed over.
  void stop() {
    if (!task_.valid()) return;
    token_.cancel();
    auto joined = run(task_.join());
    EXPECT_TRUE(joined.has_value());
  }

  // Counts listings, failed ones included, and a cycle that shows here may still be at work.
  // total_cycles tells that one went through.
  int cycles() const { return registry_->list_all_modules_calls.load(); }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<ReconciliationTotals> totals_ = std::make_shared<ReconciliationTotals>();
  ReconcileSettings settings_;
  core::CancellationToken token_;
  core::TaskHandle task_;
};

// The first cycle runs at once; a 25 s cycle is followed back to back by the ticks due
// at 10 s and 20 s; the one at 30 s comes on schedule.
TEST_F(ReconciliationLoopTest, OverdueTicksComeInABurstAndTheScheduleHolds) {
  core::log::ScopedLogCapture logs;
  // Makes the first cycle last 25 s by the loop's clock, as time moves during its listing. The
  // ticks at 10 s and 20 s are then overdue and give calls 2 and 3 without a further advance.
  registry_->on_placed_listing([clock = clock_](int call) {
    if (call == 1) clock->advance(25s);
  });
  start();
  ASSERT_TRUE(eventually([&] { return cycles() == 3; }));
  EXPECT_TRUE(host_->reconciliation_status->running.load());
  // That something does not happen cannot be polled for, so a wrong fourth cycle gets some real
  // time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cycles(), 3);
  // 25 + 4 = 29 s is short of the tick at 30 s; one second more reaches it. A schedule counted
  // anew from the burst would be due at 35 s.
  clock_->advance(4s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cycles(), 3);
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return cycles() == 4; }));
  ASSERT_TRUE(eventually([&] { return totals_->total_cycles.load() == 4; }));
  stop();
  EXPECT_FALSE(host_->reconciliation_status->running.load());
  EXPECT_EQ(metric("kyr_reconciliation_is_running"), 0);
  EXPECT_EQ(logs.sink().find("Reconciliation loop shutting down")->field("cycle")->as_uint(), 4u);
  EXPECT_EQ(logs.sink().count("Reconciliation loop stopped"), 1u);
  EXPECT_TRUE(totals_->last_cycle_at().has_value());
}

TEST_F(ReconciliationLoopTest, FailedCyclesCountApartFromSuccessfulOnes) {
  core::log::ScopedLogCapture logs;
  // metric() gives -1 for a sample that does not exist yet, which would shift the difference by
  // one; the maximum makes it 0.
  const double failures = std::max(0.0, metric("kyr_reconciliation_failures_total"));
  const double successes = std::max(0.0, metric("kyr_reconciliation_cycles_total"));
  place("dir", make_bundle("dir"));  // its bundle is nowhere to fetch: one error per successful cycle
  registry_->fail_placed_listing_with(core::CoreError::registry("down"));
  start();
  ASSERT_TRUE(eventually([&] { return logs.sink().count("Reconciliation cycle failed") == 1; }));
  clock_->advance(10s);
  ASSERT_TRUE(eventually([&] { return logs.sink().count("Reconciliation cycle failed") == 2; }));
  registry_->fail_placed_listing_with(std::nullopt);
  clock_->advance(10s);
  ASSERT_TRUE(eventually([&] { return logs.sink().count("Reconciliation metrics recorded") == 1; }));
  stop();
  const auto failed = logs.sink().find("Reconciliation cycle failed");
  EXPECT_EQ(failed->field("error")->text(), "Registry error: Registry error: down");
  EXPECT_EQ(logs.sink().find("Reconciliation cycle completed")->field("cycle")->as_uint(), 3u);
  // A cycle with an error is news.
  EXPECT_EQ(logs.sink().find("Reconciliation cycle completed")->level, core::log::Level::Info);
  EXPECT_EQ(logs.sink().find("Reconciliation metrics recorded")->field("cycle")->as_uint(), 1u);
  // Two cycles failed and one went through: the total counts the last alone, and the errors are 2
  // for the listings plus 1 for the bundle that cannot be fetched. The cycle number in the
  // completion log counts the failed ones too, hence 3 there.
  EXPECT_EQ(totals_->total_cycles.load(), 1u);
  EXPECT_EQ(totals_->errors.load(), 3u);
  EXPECT_EQ(metric("kyr_reconciliation_failures_total") - failures, 2);
  EXPECT_EQ(metric("kyr_reconciliation_cycles_total") - successes, 1);
  EXPECT_EQ(metric("kyr_reconciliation_registered_modules"), 1);
}

TEST_F(ReconciliationLoopTest, AShutdownDuringACycleWaitsForItsEnd) {
  core::log::ScopedLogCapture logs;
  // Cancels from inside the first cycle, through a copy of the token that shares its state. The
  // cycle must still log its completion, and the task ends without a call to stop().
  registry_->on_placed_listing([token = token_](int) { token.cancel(); });
  start();
  auto joined = run(task_.join());
  EXPECT_TRUE(joined.has_value());
  EXPECT_EQ(logs.sink().count("Reconciliation cycle completed"), 1u);
  // A cycle that changed nothing does not fill the info log every 10 s.
  EXPECT_EQ(logs.sink().find("Reconciliation cycle completed")->level, core::log::Level::Debug);
  EXPECT_EQ(logs.sink().find("Reconciliation loop shutting down")->field("cycle")->as_uint(), 1u);
}

// Over the peer transport: a running module's deleted bundle is fetched again on the next
// cycle, and a corrupted one replaced on the one after.
TEST_F(ReconciliationLoopTest, ARunningModulesBundleIsRestoredOnTheNextCycle) {
  const auto bundle = make_bundle("echo");
  offer(bundle);
  cache(bundle);
  const auto id = place("echo", bundle);
  wasm_->run(id);
  start();
  // Waits until the cycle has been counted before the file is removed, so that the next cycle is
  // the one that has to notice.
  ASSERT_TRUE(eventually([&] { return totals_->total_cycles.load() == 1; }));
  EXPECT_EQ(totals_->bundles_fetched.load(), 0u);

  fs::remove(cached_path(bundle.checksum));
  clock_->advance(10s);
  ASSERT_TRUE(eventually([&] { return totals_->total_cycles.load() == 2; }));
  EXPECT_EQ(totals_->bundles_fetched.load(), 1u);
  EXPECT_TRUE(cached(bundle.checksum));

  std::ofstream(cached_path(bundle.checksum), std::ios::binary | std::ios::trunc) << "rot";
  clock_->advance(10s);
  ASSERT_TRUE(eventually([&] { return totals_->total_cycles.load() == 3; }));
  EXPECT_EQ(totals_->bundles_verified.load(), 1u);
  EXPECT_EQ(core::security::blake3_hex(core::read_file<std::vector<std::uint8_t>>(cached_path(bundle.checksum)).value()),
            bundle.checksum);
  // Three cycles repaired the file twice and did not load the module again: it was running
  // throughout.
  EXPECT_TRUE(wasm_->load_calls().empty());
}

class StatusLoopTest : public ReconciliationLoopTest {
 protected:
  void configure(HostConfig& config) override {
    config.test_mode = test_mode_;
    config.status_file = data_.path() / "status.json";
  }
  bool test_mode_ = true;
};

TEST_F(StatusLoopTest, TestModeWritesTheStatusFileAtOnceAndEverySecond) {
  start();
  const auto path = data_.path() / "status.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
  // Removed so that its return proves a second write. One second is short of the reconciliation
  // tick at 10 s, so no further cycle is needed for it.
  fs::remove(path);
  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
  EXPECT_NE(core::read_file<std::string>(path).value().find("\"node_id\": \"node-t\""), std::string::npos);
}

class QuietStatusLoopTest : public StatusLoopTest {
 protected:
  void configure(HostConfig& config) override {
    // Set before the base copies it into the config. The path is still configured, so the missing
    // file comes from the mode and not from a missing setting.
    test_mode_ = false;
    StatusLoopTest::configure(config);
  }
};

TEST_F(QuietStatusLoopTest, WithoutTestModeNoStatusFileIsWritten) {
  start();
  ASSERT_TRUE(eventually([&] { return totals_->total_cycles.load() == 1; }));
  clock_->advance(1s);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(data_.path() / "status.json"));
}

class StartupReconciliationTest : public ReconcileFixture {};

TEST_F(StartupReconciliationTest, RestoresAPlacedModuleAndRecordsItsMetrics) {
  core::log::ScopedLogCapture logs;
  const auto bundle = make_bundle("echo");
  // Offered but not cached, so loading it takes a fetch first, while `lost` is offered nowhere.
  // The run as a whole still succeeds and reports 1 loaded and 1 error.
  offer(bundle);
  const auto id = place("echo", bundle);
  const auto lost = place("lost", make_bundle("lost"));
  auto stats = run(run_startup_reconciliation(host_));
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->loaded, 1u);
  EXPECT_EQ(stats->errors, 1u);
  EXPECT_TRUE(wasm_->has_module(id));
  (void)lost;
  const auto done = logs.sink().find("Startup reconciliation complete");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->field("modules_loaded")->as_uint(), 1u);
  EXPECT_EQ(logs.sink().count("Running garbage collection"), 1u);  // total_cycles is 0
  EXPECT_EQ(metric("kyr_startup_reconciliation_modules_loaded"), 1);
  EXPECT_EQ(metric("kyr_startup_reconciliation_errors"), 1);
  EXPECT_EQ(logs.sink().count("Startup reconciliation metrics recorded"), 1u);
}

TEST_F(StartupReconciliationTest, AFailedRunStillStartsTheLoop) {
  core::log::ScopedLogCapture logs;
  // Not lifted before the loop starts, so the running flag below does not depend on a successful
  // listing.
  registry_->fail_placed_listing_with(core::CoreError::registry("down"));
  run(start_reconciliation(host_));
  EXPECT_EQ(logs.sink().count("Startup reconciliation failed"), 1u);
  EXPECT_EQ(logs.sink().count("Startup reconciliation failed, will retry in main loop"), 1u);
  EXPECT_EQ(logs.sink().count("Startup reconciliation metrics recorded"), 0u);
  EXPECT_EQ(logs.sink().count("Reconciliation loop started"), 1u);
  EXPECT_TRUE(host_->reconciliation_status->running.load());
  EXPECT_EQ(metric("kyr_reconciliation_is_running"), 1);
  // Each handle is moved out in its own scope, so neither lock is held while the task is joined.
  // The reset is needed because a moved-from optional still has a value.
  auto stop = [](std::shared_ptr<HostRuntime> host) -> boost::asio::awaitable<bool> {
    std::optional<core::CancellationToken> token;
    {
      auto slot = co_await host->reconciliation_cancel.lock();
      token = std::move(*slot);
      slot->reset();
    }
    std::optional<core::TaskHandle> task;
    {
      auto slot = co_await host->reconciliation_task.lock();
      task = std::move(*slot);
      slot->reset();
    }
    if (!token || !task) co_return false;
    token->cancel();
    auto joined = co_await task->join();
    co_return joined.has_value();
  };
  EXPECT_TRUE(run(stop(host_)));
}

TEST_F(StartupReconciliationTest, ARestoredModuleRunsBeforeTheLoopStarts) {
  core::log::ScopedLogCapture logs;
  const auto bundle = make_bundle("echo");
  offer(bundle);
  const auto id = place("echo", bundle);
  run(start_reconciliation(host_));
  const auto events = logs.sink().events();
  // The provider and the status flag could show that both things happened but not which came
  // first, so the order is taken from the log, with the other messages dropped.
  std::vector<std::string> order;
  for (const auto& e : events) {
    if (e.message == "Module loaded successfully" || e.message == "Reconciliation loop started") order.push_back(e.message);
  }
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "Module loaded successfully");
  EXPECT_EQ(order[1], "Reconciliation loop started");
  EXPECT_TRUE(wasm_->has_module(id));
  auto stop = [](std::shared_ptr<HostRuntime> host) -> boost::asio::awaitable<void> {
    auto token = co_await host->reconciliation_cancel.lock();
    if (*token) token->value().cancel();
    auto task = co_await host->reconciliation_task.lock();
    if (*task) (void)co_await task->value().join();
  };
  run(stop(host_));
}

TEST_F(StartupReconciliationTest, WithoutACacheNothingRuns) {
  core::log::ScopedLogCapture logs;
  host_->bundle_cache.reset();
  run(start_reconciliation(host_));
  // No log from the reconciler and no listing: the start leaves before any work, so this test has
  // no loop to stop.
  for (const auto& e : logs.sink().events()) EXPECT_FALSE(e.target.starts_with("kyr_host::reconciliation")) << e.message;
  EXPECT_EQ(registry_->list_all_modules_calls.load(), 0);
}

class StatusFileTest : public ReconcileFixture {};

TEST_F(StatusFileTest, WritesTheGoldenDocumentAtomically) {
  // Three modules for three outcomes: one runs, one is placed but runs nowhere, and one has a
  // record that cannot be read, which leaves it out of the document without failing the write.
  const auto running = place("web", std::nullopt, "a");
  place("batch", std::nullopt, "b", "0.9.0");
  const auto hidden = place("hidden", std::nullopt, "c");
  registry_->fail_record_reads_of({hidden});
  wasm_->run(running);  // another runtime than the native one: still "Running"
  const auto path = data_.path() / "node.json";
  // A fixed start makes the uptime exact: 5 s and 999 ms are written as 5, the fraction cut and
  // not rounded.
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  auto written = run(write_status_snapshot(host_, path, start, start + 5s + 999ms));
  ASSERT_TRUE(written.has_value()) << written.error();
  auto text = core::read_file<std::string>(path).value();
  // The registry lists in its own order; compare the entries, then the whole text.
  const std::string web =
      "    {\n      \"id\": \"web@1.2.0/a\",\n      \"version\": \"1.2.0\",\n      \"status\": \"Running\",\n"
      "      \"restarts\": 0,\n      \"last_error\": null\n    }";
  const std::string batch =
      "    {\n      \"id\": \"batch@0.9.0/b\",\n      \"version\": \"0.9.0\",\n      \"status\": \"Stopped\",\n"
      "      \"restarts\": 0,\n      \"last_error\": null\n    }";
  const bool web_first = text.find("web@") < text.find("batch@");
  const std::string golden = "{\n  \"node_id\": \"node-t\",\n  \"uptime_secs\": 5,\n  \"raft_state\": \"Standalone\",\n"
                             "  \"modules\": [\n" +
                             (web_first ? web + ",\n" + batch : batch + ",\n" + web) + "\n  ]\n}";
  EXPECT_EQ(text, golden);
  EXPECT_FALSE(fs::exists(data_.path() / "node.json.tmp"));

  // A clock set back gives uptime 0; an empty registry an empty array.
  for (const auto& id : {running, ModuleId{"batch", "0.9.0", "b"}, hidden}) (void)run(registry_->unregister_module(id));
  ASSERT_TRUE(run(write_status_snapshot(host_, path, start, start - 1h)).has_value());
  EXPECT_EQ(core::read_file<std::string>(path).value(),
            "{\n  \"node_id\": \"node-t\",\n  \"uptime_secs\": 0,\n  \"raft_state\": \"Standalone\",\n  \"modules\": []\n}");
}

TEST_F(StatusFileTest, FailuresLeaveTheOldFile) {
  const auto path = data_.path() / "node.json";
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(run(write_status_snapshot(host_, path, now, now)).has_value());
  const auto before = core::read_file<std::string>(path).value();
  registry_->fail_listing_with(core::CoreError::registry("down"));
  // Ten seconds later, so a write that went through would change the uptime from 0 to 10 and the
  // comparison below would see it.
  auto failed = run(write_status_snapshot(host_, path, now, now + 10s));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to list modules: Registry error: down");
  EXPECT_EQ(core::read_file<std::string>(path).value(), before);
  // Lifted first, so the failure that follows comes from the directory that does not exist and not
  // from the listing.
  registry_->fail_listing_with(std::nullopt);
  auto no_dir = run(write_status_snapshot(host_, data_.path() / "missing" / "node.json", now, now));
  EXPECT_FALSE(no_dir.has_value());
}

}  // namespace
}  // namespace kyr::host::reconcile_test
