// The retry loop: each cycle's way through the pending queue, and the loop's start and stop.
#include <gtest/gtest.h>

#include <thread>

#include "core/events/event_bus.hpp"
#include "core/log/log_capture.hpp"
#include "mesh_fakes.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core {
namespace {

using testing::FakeEventLog;
using testing::FakeRouter;
using testing::FakeTransport;
using testing::NodeAnswer;

// Runs the resending of events queued for other nodes against a fake log, router and transport. A
// cycle checks that the bus has the parts it needs, counts the queue and trims it when it is too
// long, then fetches a batch and resends the stored event behind each entry. The calls recorded by
// the fake log tell whether an entry was removed or scheduled again. The last test starts the
// background loop and stops it with a cancellation token; the others run cycles directly.
Event stored_event(std::string topic) {
  Event e;
  e.topic = std::move(topic);
  e.source = ModuleId{"m", "1.0.0", "i1"};
  e.timestamp = std::chrono::system_clock::now();
  e.payload = std::make_shared<const std::vector<std::uint8_t>>();
  e.delivery_guarantee = DeliveryGuarantee::AtLeastOnce;
  return e;
}

// The two ids are separate: pending_id names the queue entry, which is what gets removed or
// rescheduled, and event_id names the stored event to resend.
PendingEvent entry(std::uint64_t pending_id, std::uint64_t event_id, std::string node, std::uint32_t retries = 0) {
  return PendingEvent{pending_id, EventLogId{event_id}, std::move(node), retries, 0, 0};
}

class RetryLoopTest : public testing::RuntimeFixture {
 protected:
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeEventLog> event_log = std::make_shared<FakeEventLog>();
  RetryLoopConfig config;

  std::shared_ptr<EventBus> make_bus(std::shared_ptr<EventLog> log, bool router = true) {
    EventBusCollaborators c;
    c.node_id = "node-a";
    if (router) c.router = std::make_shared<FakeRouter>(transport);
    c.event_log = std::move(log);
    return EventBus::make(nullptr, nullptr, {}, std::move(c));
  }
  // Built after event_log, which it takes. A test that replaces event_log has to build a new bus
  // as well, or cycles would go on using the old log.
  std::shared_ptr<EventBus> bus = make_bus(event_log);

  std::size_t cycle() { return run(bus->run_retry_cycle(config)); }
};

TEST_F(RetryLoopTest, ACycleWithoutLogPendingQueueOrRouterDoesNothing) {
  log::ScopedLogCapture capture;
  // Both logs hold an entry, so the zeros below come from the missing part and not from an empty
  // queue.
  event_log->pending = {entry(1, 1, "node-b")};
  auto no_queue = std::make_shared<FakeEventLog>(false);
  no_queue->pending = {entry(1, 1, "node-b")};
  for (auto b : {make_bus(nullptr), make_bus(no_queue), make_bus(event_log, false)}) {
    EXPECT_EQ(run(b->run_retry_cycle(config)), 0u);
  }
  // Not even the count is asked for: the check for missing parts comes before the queue is used.
  EXPECT_EQ(no_queue->calls().count_pending, 0);
  EXPECT_EQ(event_log->calls().count_pending, 0);
  EXPECT_TRUE(transport->sent().empty());
  ASSERT_TRUE(capture.ok());
  EXPECT_TRUE(capture.sink().events().empty());
}

TEST_F(RetryLoopTest, AnOverfullQueueIsTrimmedBeforeTheBatch) {
  struct Case {
    std::size_t reported;
    std::string_view line;
    std::size_t cleanups;
  };
  for (const auto& c : {Case{100000, "Pending queue size", 0}, Case{100001, "Pending queue over limit, cleaning up old events", 1}}) {
    SCOPED_TRACE(c.reported);
    event_log = std::make_shared<FakeEventLog>();
    // The limit itself is still allowed: 100000 just reports the size, and 100001 triggers the
    // clean-up.
    event_log->reported_count = c.reported;
    bus = make_bus(event_log);
    log::ScopedLogCapture capture;
    EXPECT_EQ(cycle(), 0u);
    ASSERT_TRUE(capture.ok());
    EXPECT_EQ(capture.sink().count(c.line), 1u);
    const auto ages = event_log->calls().cleanup_ages;
    ASSERT_EQ(ages.size(), c.cleanups);
    if (c.cleanups != 0) {
      EXPECT_EQ(ages.front(), 86400u);
      EXPECT_EQ(*capture.sink().find("Cleaned up old pending events")->field("cleaned_count")->as_uint(), 7u);
    }
  }
  // A failed count is logged and the batch still runs; a failed fetch ends the cycle.
  event_log = std::make_shared<FakeEventLog>();
  event_log->fail_count = true;
  event_log->events.emplace(1, stored_event("a"));
  event_log->pending = {entry(1, 1, "node-b")};
  bus = make_bus(event_log);
  EXPECT_EQ(cycle(), 1u);
  event_log->fail_fetch = true;
  log::ScopedLogCapture capture;
  // An empty queue would also give 0, so the log line below is what tells the failed fetch apart.
  EXPECT_EQ(cycle(), 0u);
  ASSERT_TRUE(capture.ok());
  EXPECT_EQ(capture.sink().count("Failed to get pending events for retry"), 1u);
}

TEST_F(RetryLoopTest, EachEntryIsResentRescheduledOrDropped) {
  event_log->events.emplace(1, stored_event("ok"));
  event_log->events.emplace(2, stored_event("failing"));
  event_log->events.emplace(3, stored_event("exhausted"));
  event_log->events.emplace(4, stored_event("last-try"));
  event_log->events.emplace(5, stored_event("other-kind"));
  auto unencodable = stored_event("bad-time");
  unencodable.timestamp = std::chrono::system_clock::time_point{} - std::chrono::seconds(1);
  event_log->events.emplace(6, std::move(unencodable));
  event_log->fail_read_of = 7;
  event_log->events.emplace(7, stored_event("unreadable"));
  transport->answer("node-fail", NodeAnswer::ReportFailure);
  transport->answer("node-other", NodeAnswer::OtherKind);
  // Ten retries is the limit, so entry 12 is dropped unsent, while entry 13 with 9 gets its last
  // attempt. Entry 15 points at event 99, which was not stored.
  event_log->pending = {entry(10, 1, "node-b"),     entry(11, 2, "node-fail", 3), entry(12, 3, "node-b", 10),
                        entry(13, 4, "node-b", 9),  entry(14, 5, "node-other"),   entry(15, 99, "node-b"),
                        entry(16, 6, "node-b"),     entry(17, 7, "node-b")};
  log::ScopedLogCapture capture;
  // Dropped entries count as handled too, so the result is the whole batch of eight.
  EXPECT_EQ(cycle(), 8u);

  const auto calls = event_log->calls();
  // Confirmed, exhausted, gone, unencodable and unreadable entries leave the queue.
  EXPECT_EQ(calls.removed, (std::vector<std::uint64_t>{10, 12, 13, 15, 16, 17}));
  using Scheduled = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  // Pending id, then the base and the maximum delay in milliseconds. Entries 11 and 14 get the
  // same pair although they have 3 retries and 0: the bus passes the bounds, not a delay worked
  // out from the retries.
  EXPECT_EQ(calls.scheduled, (std::vector<Scheduled>{{11, 10, 1000}, {14, 10, 1000}}));
  std::vector<std::string> sent_to;
  for (const auto& s : transport->sent()) sent_to.push_back(s.node);
  // Four sends for eight entries: 10, 11, 13 and 14. The other four leave the queue before the
  // transport is used.
  EXPECT_EQ(sent_to, (std::vector<std::string>{"node-b", "node-fail", "node-b", "node-other"}));

  ASSERT_TRUE(capture.ok());
  const auto& sink = capture.sink();
  EXPECT_EQ(sink.count("At-least-once retry succeeded"), 2u);
  EXPECT_EQ(*sink.find("At-least-once delivery exhausted retries, dropping event")->field("pending_id")->as_uint(), 12u);
  EXPECT_EQ(sink.find("Event not found in log for retry - already expired?")->field("event_log_id")->text(),
            "EventLogId(99)");
  EXPECT_EQ(sink.count("Failed to serialize event for retry"), 1u);
  EXPECT_EQ(sink.count("Failed to read event from log for retry"), 1u);
  const auto failed = sink.find("At-least-once retry failed, scheduling next retry");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->field("target_node")->text(), "node-fail");
  EXPECT_EQ(*failed->field("retry")->as_uint(), 4u);
}

TEST_F(RetryLoopTest, ACycleHandlesOneBatchWhateverTheLogHandsOut) {
  // The log hands out all five entries although two are asked for, so the cycle has to cut the
  // batch itself; the other three stay queued.
  event_log->ignore_fetch_limit = true;
  for (std::uint64_t i = 1; i <= 5; ++i) {
    event_log->events.emplace(i, stored_event("a"));
    event_log->pending.push_back(entry(i, i, "node-b"));
  }
  config.batch_size = 2;
  EXPECT_EQ(cycle(), 2u);
  EXPECT_EQ(transport->sent().size(), 2u);
  EXPECT_EQ(event_log->pending.size(), 3u);
}

TEST_F(RetryLoopTest, AHungNodeCostsOneSendLimitPerResend) {
  event_log->events.emplace(1, stored_event("a"));
  event_log->events.emplace(2, stored_event("b"));
  // The hanging entry comes first, so the second is reached only once the send limit has ended the
  // wait.
  event_log->pending = {entry(1, 1, "node-hung"), entry(2, 2, "node-b")};
  transport->answer("node-hung", NodeAnswer::Hang);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(cycle(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // not the hour it asks for
  const auto calls = event_log->calls();
  // A send that ran out of time is treated like a failed one: scheduled again, not removed.
  EXPECT_EQ(calls.scheduled.size(), 1u);
  EXPECT_EQ(calls.removed, (std::vector<std::uint64_t>{2}));
}

TEST_F(RetryLoopTest, TheLoopCyclesAtOnceAndStopsOnShutdown) {
  // Polls up to 500 times at 10 ms, about five seconds, so a stuck loop fails the test instead of
  // hanging it. The queue is counted once a cycle, which makes the count a number of cycles.
  const auto wait_for_counts = [&](int n) {
    for (int i = 0; i < 500 && event_log->calls().count_pending < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return event_log->calls().count_pending;
  };
  {
    // An hour between ticks: only the immediate first tick can run, and shutdown cuts the wait.
    log::ScopedLogCapture capture;
    event_log->events.emplace(1, stored_event("a"));
    event_log->pending = {entry(1, 1, "node-b")};
    config.retry_interval = std::chrono::hours(1);
    CancellationToken shutdown;
    auto task = EventBus::start_retry_loop(runtime_.executor(), bus, shutdown, config);
    EXPECT_EQ(wait_for_counts(1), 1);
    shutdown.cancel();
    EXPECT_TRUE(run(task.wait_for(std::chrono::seconds(5))).has_value());
    // Still one: cancelling ends the wait without a last cycle.
    EXPECT_EQ(event_log->calls().count_pending, 1);
    ASSERT_TRUE(capture.ok());
    const auto started = capture.sink().find("EventBus at-least-once retry loop started");
    ASSERT_TRUE(started);
    EXPECT_EQ(*started->field("batch_size")->as_uint(), 100u);
    EXPECT_EQ(*started->field("base_delay_ms")->as_uint(), 10u);
    EXPECT_EQ(*started->field("max_delay_ms")->as_uint(), 1000u);
    EXPECT_EQ(*started->field("max_retries")->as_uint(), 10u);
    EXPECT_EQ(*capture.sink().find("EventBus retry loop processed pending events")->field("processed")->as_uint(), 1u);
    EXPECT_EQ(capture.sink().count("EventBus retry loop shutting down"), 1u);
    EXPECT_EQ(transport->sent().size(), 1u);
  }
  {
    // Later ticks keep coming; an empty queue logs nothing about processing.
    log::ScopedLogCapture capture;
    config.retry_interval = std::chrono::milliseconds(10);
    CancellationToken shutdown;
    auto task = EventBus::start_retry_loop(runtime_.executor(), bus, shutdown, config);
    EXPECT_GE(wait_for_counts(4), 4);
    shutdown.cancel();
    EXPECT_TRUE(run(task.wait_for(std::chrono::seconds(5))).has_value());
    ASSERT_TRUE(capture.ok());
    // The first block's cycle delivered and removed the one entry, so these cycles find nothing to
    // process.
    EXPECT_EQ(capture.sink().count("EventBus retry loop processed pending events"), 0u);
  }
  EXPECT_EQ(RetryLoopConfig{}.retry_interval, std::chrono::seconds(1));
  EXPECT_EQ(RetryLoopConfig{}.send_limit, std::chrono::seconds(1));  // each resend's own limit
}

}  // namespace
}  // namespace kyr::core
