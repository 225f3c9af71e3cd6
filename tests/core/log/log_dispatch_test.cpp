/*
 * Tests the path of a log event from its issue to a capturing sink. A Dispatcher holds events
 * until an output is installed, then replays them through that output's filter and sends later
 * ones straight on; uninstalling starts the holding again. The dispatcher tests each build their
 * own instance, while the macro tests log through ScopedLogCapture and read back what it caught.
 * Captured events are compared in order, so both filtering and sequence are checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.hpp"
#include "core/log/log_capture.hpp"

namespace kyr::core::log {
namespace {

// For well-formed filter texts: the result is unwrapped here without looking at an error.
Filter parse(std::string_view text) { return Filter::parse(text).value(); }

std::vector<std::string> messages(const CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) out.push_back(e.message);
  return out;
}

TEST(LogDispatchTest, EarlyEventsAreReplayedThroughTheInstalledFilter) {
  Dispatcher d;
  d.dispatch(Level::Warn, "kyr_host::config", "early warning", {{"path", "/etc/kyr.toml"}});
  d.dispatch(Level::Debug, "kyr_host::config", "early debug");
  d.dispatch(Level::Debug, "kyr_core::mesh", "early mesh debug");
  const auto before_install = std::chrono::system_clock::now();
  // Nothing is filtered while there is no output, so "early debug" counts here although the filter
  // installed below will drop it.
  EXPECT_EQ(d.buffered(), 3U);

  auto sink = std::make_shared<CaptureSink>();
  // Debug is let through for kyr_core::mesh and info for other targets, so of the two early debug
  // events just the mesh one is replayed.
  ASSERT_TRUE(d.install(LogOutput{parse("kyr_core::mesh=debug,info"), sink}).has_value());
  d.dispatch(Level::Info, "kyr_host", "live info");
  d.dispatch(Level::Debug, "kyr_host", "live debug");

  EXPECT_EQ(messages(*sink), (std::vector<std::string>{"early warning", "early mesh debug", "live info"}));
  EXPECT_EQ(d.buffered(), 0U);
  const auto events = sink->events();
  // Replayed events keep the time they were issued and their fields.
  EXPECT_LE(events[0].timestamp, before_install);
  ASSERT_NE(events[0].field("path"), nullptr);
  EXPECT_EQ(events[0].field("path")->text(), "/etc/kyr.toml");
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "kyr_host::config");
}

// With room for 3 events, the oldest are kept: 0, 1 and 2 stay, 3 and 4 are lost. After the replay
// comes one warning with dropped = 2, which makes four events in the sink.
TEST(LogDispatchTest, BufferIsBoundedAndTheLossIsReported) {
  Dispatcher d(3);
  for (int i = 0; i < 5; ++i) d.dispatch(Level::Info, "kyr_host", "event " + std::to_string(i));
  auto sink = std::make_shared<CaptureSink>();
  ASSERT_TRUE(d.install(LogOutput{parse("info"), sink}).has_value());

  const auto events = sink->events();
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[0].message, "event 0");
  EXPECT_EQ(events[2].message, "event 2");
  EXPECT_EQ(events[3].level, Level::Warn);
  EXPECT_EQ(events[3].target, kLogTarget);
  ASSERT_NE(events[3].field("dropped"), nullptr);
  EXPECT_EQ(events[3].field("dropped")->as_uint(), 2U);
}

TEST(LogDispatchTest, EarlyEventsCanBeDropped) {
  Dispatcher d;
  d.dispatch(Level::Error, "kyr_host", "early");
  auto sink = std::make_shared<CaptureSink>();
  // The early event is an error and would pass the info filter, so its absence shows that the
  // option discards it, not the filter.
  ASSERT_TRUE(d.install(LogOutput{parse("info"), sink}, InstallOptions{.replay_early_events = false}).has_value());
  d.dispatch(Level::Error, "kyr_host", "live");
  EXPECT_EQ(messages(*sink), std::vector<std::string>{"live"});
}

// A refused install leaves the first output in place, and that output goes on receiving events.
// After uninstall() the dispatcher buffers again, so the next install replays what was logged in
// between, to the new sink alone.
TEST(LogDispatchTest, SecondInstallFailsUntilUninstalled) {
  Dispatcher d;
  auto first = std::make_shared<CaptureSink>();
  auto second = std::make_shared<CaptureSink>();
  ASSERT_TRUE(d.install(LogOutput{parse("info"), first}).has_value());
  auto again = d.install(LogOutput{parse("info"), second});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), LogError::Kind::AlreadyInstalled);
  d.dispatch(Level::Info, "kyr_host", "to first");

  d.uninstall();
  d.dispatch(Level::Info, "kyr_host", "buffered again");
  ASSERT_TRUE(d.install(LogOutput{parse("info"), second}).has_value());
  EXPECT_EQ(messages(*first), std::vector<std::string>{"to first"});
  EXPECT_EQ(messages(*second), std::vector<std::string>{"buffered again"});
}

// Events issued while the output is being installed are neither lost nor duplicated,
// and each thread's events stay in order.
TEST(LogDispatchTest, InstallRacingWithLoggingThreadsLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Room for all 8000 events: even if every thread finishes before the install, nothing overflows
  // and no loss warning is added to the count.
  Dispatcher d(kThreads * kPerThread);
  auto sink = std::make_shared<CaptureSink>();
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      for (int i = 0; i < kPerThread; ++i) {
        d.dispatch(Level::Info, "kyr_host", "tick", {{"thread", t}, {"seq", i}});
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  ASSERT_TRUE(d.install(LogOutput{parse("info"), sink}).has_value());
  for (auto& th : threads) th.join();

  // The sequence number expected next from each thread. Events of different threads may interleave
  // freely; within one thread they must run 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& e : events) {
    const auto t = *e.field("thread")->as_int();
    EXPECT_EQ(*e.field("seq")->as_int(), next[t]) << "thread " << t;
    // Continues from the number actually seen, so one gap gives one failure and not one for each
    // later event.
    next[t] = static_cast<int>(*e.field("seq")->as_int()) + 1;
  }
}

// One call site, reached under different filters.
int g_evaluations = 0;
// Counts how often a field expression is really evaluated, which shows whether a filtered log call
// skips building its fields.
int counted(int v) {
  ++g_evaluations;
  return v;
}
void log_debug_site() { KYR_LOG_DEBUG("kyr_core::mesh::raft", "Debug detail", {{"value", counted(7)}}); }

// Each capture lives in its own block and is gone before the next begins. The same call site is
// thus blocked, let through and blocked again, so a decision remembered from an earlier filter
// would show up here.
TEST(LogMacroTest, FilteredCallSiteEvaluatesNothingAndFollowsFilterChanges) {
  g_evaluations = 0;
  {
    ScopedLogCapture capture(parse("info"));
    ASSERT_TRUE(capture.ok());
    log_debug_site();
    EXPECT_EQ(g_evaluations, 0);
    EXPECT_EQ(capture.sink().count("Debug detail"), 0U);
  }
  {
    // The entry for kyr_core::mesh also covers the deeper target kyr_core::mesh::raft, so the
    // debug event passes in spite of the general warn level.
    ScopedLogCapture capture(parse("kyr_core::mesh=debug,warn"));
    ASSERT_TRUE(capture.ok());
    log_debug_site();
    EXPECT_EQ(g_evaluations, 1);
    const auto event = capture.sink().find("Debug detail");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->level, Level::Debug);
    EXPECT_EQ(event->target, "kyr_core::mesh::raft");
    EXPECT_EQ(event->field("value")->as_int(), 7);
  }
  {
    ScopedLogCapture capture(parse("kyr_core::mesh::raft=info"));
    log_debug_site();
    // Still 1 from the block before: the info level on the exact target stops the debug call
    // before counted() runs.
    EXPECT_EQ(g_evaluations, 1);
  }
}

// Stands for a user type whose to_string() supplies the text of a log field.
struct Displayable {
  std::string to_string() const { return "shown"; }
};

TEST(LogMacroTest, FieldValuesKeepTheirKinds) {
  ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  const std::string owned = "owned text";
  // The largest unsigned 64-bit value. It has no signed 64-bit form, so as_uint() must return it
  // and as_int() must come back empty.
  const std::uint64_t big = 18446744073709551615ULL;
  // The fields are read after this statement has ended and its temporaries are destroyed, so the
  // captured event must hold its own copy of the texts.
  KYR_LOG_INFO("kyr_host", "Kinds",
               {{"text", owned}, {"literal", "lit"}, {"temporary", std::string("temp")}, {"negative", -3},
                {"big", big}, {"ratio", 0.25}, {"flag", false}, {"display", Displayable{}},
                {"path", std::filesystem::path("/tmp/x")}});
  KYR_LOG_ERROR("kyr_host", fmt::format("Formatted {}", 42));
  const auto e = capture.sink().find("Kinds");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->field("text")->text(), "owned text");
  EXPECT_EQ(e->field("literal")->text(), "lit");
  EXPECT_EQ(e->field("temporary")->text(), "temp");
  EXPECT_EQ(e->field("negative")->as_int(), -3);
  EXPECT_EQ(e->field("big")->as_uint(), big);
  EXPECT_FALSE(e->field("big")->as_int().has_value());
  EXPECT_EQ(e->field("ratio")->as_float(), 0.25);
  EXPECT_EQ(e->field("flag")->as_bool(), false);
  EXPECT_EQ(e->field("display")->text(), "shown");
  EXPECT_EQ(e->field("path")->text(), "/tmp/x");
  EXPECT_EQ(capture.sink().count("Formatted 42"), 1U);
}

// Here the target is a string known at run time, passed to event() and not to a macro. Module-a
// has its own debug entry, while module-b falls under the general warn level and its debug event
// is dropped.
TEST(LogMacroTest, RuntimeTargetsGoThroughTheSameFilter) {
  ScopedLogCapture capture(parse("module-a=debug,warn"));
  ASSERT_TRUE(capture.ok());
  const std::string target = "module-a";
  event(Level::Debug, target, "from module a");
  event(Level::Debug, "module-b", "from module b");
  EXPECT_EQ(messages(capture.sink()), std::vector<std::string>{"from module a"});
}

}  // namespace
}  // namespace kyr::core::log
