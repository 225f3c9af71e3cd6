/*
 * Checks the wrapper that adds retries, a dead letter queue and latency figures to another message
 * bus, and then its parts on their own. ScriptedBus plays the wrapped bus: it fails calls from a
 * prepared list and records what reached it, so a test can compare the attempts made with the
 * error returned, the dead letter kept and the sample recorded. Sends and requests go through the
 * retry loop; the other operations are passed on and only counted. The fixture's buses share one
 * inner bus unless a test replaces it, so call counts carry over between wrappers.
 */
#include "core/message_bus/resilient_message_bus.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "core/log/log_capture.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::message_bus {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A bus whose sends and requests answer from a script, one entry per call; once the
// script is used up every call succeeds.
class ScriptedBus final : public MessageBus {
 public:
  // Replaces what is left of the previous script but keeps the call count and the recorded
  // messages. A nullopt entry scripts a success.
  void script(std::vector<std::optional<CoreError>> outcomes) {
    std::lock_guard lock(mutex_);
    outcomes_.assign(outcomes.begin(), outcomes.end());
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<BusMessage> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  asio::awaitable<Result<void>> send_message(ModuleId, MessageTarget, BusMessage message) override {
    if (auto e = next(std::move(message))) co_return std::unexpected(*e);
    co_return Result<void>{};
  }
  asio::awaitable<Result<Response>> send_request(ModuleId, MessageTarget, BusMessage message, Duration) override {
    if (auto e = next(std::move(message))) co_return std::unexpected(*e);
    // An error response is still a value: the call went through and the handler answered, so the
    // Result itself does not hold an error.
    co_return Response{Response::Error{"handled"}};
  }
  asio::awaitable<Result<void>> register_handler(ModuleId, HandlerSender) override {
    // Operations outside the script count here instead of in calls(), which lets a test tell
    // passed-on operations from sends and requests.
    ++passed;
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::size_t>> send_broadcast(ModuleId, std::string, BusMessage) override {
    ++passed;
    co_return std::unexpected(CoreError::registry("No provider found for broadcast pattern: p"));
  }
  asio::awaitable<Result<void>> route_zero_copy(ModuleId, SharedBytes) override {
    ++passed;
    co_return std::unexpected(CoreError::runtime("zero"));
  }
  asio::awaitable<MessageBusStats> get_stats() override { co_return stats(); }
  // Fixed figures that show which fields the wrapper overwrites: 7 must come through in each
  // configuration, while 99 and 98 survive only when the wrapper has nothing of its own to report.
  MessageBusStats stats() const override {
    MessageBusStats s;
    s.messages_sent = 7;
    s.p50_latency_us = 99;  // kept when the wrapper measures nothing
    s.dead_letters_total = 98;
    return s;
  }
  asio::awaitable<Result<void>> shutdown() override {
    ++passed;
    co_return Result<void>{};
  }
  asio::awaitable<Result<std::size_t>> cleanup_module_endpoints(ModuleId) override {
    ++passed;
    co_return 4;
  }

  std::atomic<int> passed{0};

 private:
  // Counts and records the message before looking at the script, so failed calls show up in
  // calls() and seen() too.
  std::optional<CoreError> next(BusMessage message) {
    std::lock_guard lock(mutex_);
    ++calls_;
    seen_.push_back(std::move(message));
    if (outcomes_.empty()) return std::nullopt;
    auto outcome = std::move(outcomes_.front());
    outcomes_.pop_front();
    return outcome;
  }

  mutable std::mutex mutex_;
  std::deque<std::optional<CoreError>> outcomes_;
  std::vector<BusMessage> seen_;
  int calls_ = 0;
};

const ModuleId kFrom{"app", "1.0.0", "a"};

BusMessage message_of(std::size_t payload_bytes, std::string topic = "t") {
  BusMessage m;
  m.topic = std::move(topic);
  // The parentheses choose the count-and-value constructor: message_of(3) has three bytes of value
  // 1. The buffer is shared, so copying the message keeps the same payload address.
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(payload_bytes, 1);
  return m;
}

class ResilientBusTest : public core::testing::RuntimeFixture {
 protected:
  std::shared_ptr<ResilientMessageBus> wrap(ResilientBusConfig config) {
    return ResilientMessageBus::create(inner_, std::move(config));
  }
  Result<void> send(ResilientMessageBus& bus, BusMessage m) {
    // The coroutine holds a plain pointer to the bus. The caller's reference must outlive the run,
    // which it does because the result is unwrapped before this method returns.
    auto go = [](ResilientMessageBus* b, BusMessage msg) -> asio::awaitable<std::optional<Result<void>>> {
      co_return co_await b->send_message(kFrom, MessageTarget::service("calc"), std::move(msg));
    };
    return *run(go(&bus, std::move(m)));
  }
  Result<Response> request(ResilientMessageBus& bus, BusMessage m) {
    auto go = [](ResilientMessageBus* b, BusMessage msg) -> asio::awaitable<std::optional<Result<Response>>> {
      co_return co_await b->send_request(kFrom, MessageTarget::service("calc"), std::move(msg), Duration{1, 0});
    };
    return *run(go(&bus, std::move(m)));
  }

  std::shared_ptr<ScriptedBus> inner_ = std::make_shared<ScriptedBus>();
};

// The delay is the initial delay times the multiplier to the power of the attempt, capped at the
// maximum: 10 ms doubled six times is 640 ms, a seventh doubling would give 1280 ms and is cut to
// 1 s. A huge attempt number must end at the cap as well instead of overflowing, and a zero
// initial delay stays zero.
TEST(RetryDelayTest, GrowsAndIsCapped) {
  RetryConfig c;
  EXPECT_EQ(calculate_delay(c, 0), 10ms);
  EXPECT_EQ(calculate_delay(c, 1), 20ms);
  EXPECT_EQ(calculate_delay(c, 6), 640ms);
  EXPECT_EQ(calculate_delay(c, 7), 1s);
  EXPECT_EQ(calculate_delay(c, 4000000000U), 1s);
  c.multiplier = 0.5;
  EXPECT_EQ(calculate_delay(c, 1), 5ms);
  c.initial_delay = 0ns;
  EXPECT_EQ(calculate_delay(c, 3), 0ns);
}

TEST_F(ResilientBusTest, RetriesUntilTheLastAttemptThenDeadLetters) {
  auto bus = wrap(ResilientBusConfig::coordinator());
  // Three failures for three attempts. The errors differ so that the test can tell which one is
  // returned: the last, which also goes into the dead letter.
  inner_->script({CoreError::runtime("Backpressure: shard 1 queue full"), CoreError::runtime("one"),
                  CoreError::capability(kFrom, "calc", {})});
  log::ScopedLogCapture capture;
  const auto original = message_of(3);
  auto result = request(*bus, original);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Capability);
  EXPECT_EQ(inner_->calls(), 3);
  EXPECT_EQ(capture.sink().count("Retry attempt 1/3 after 10ms"), 1U);
  EXPECT_EQ(capture.sink().count("Retry attempt 2/3 after 20ms"), 1U);
  EXPECT_EQ(capture.sink().count("Message added to Dead Letter Queue: " + result.error().to_string()), 1U);

  auto letters = bus->dead_letters()->entries();
  ASSERT_EQ(letters.size(), 1U);
  EXPECT_EQ(letters[0].attempts, 3U);
  EXPECT_EQ(letters[0].error, result.error().to_string());
  EXPECT_EQ(letters[0].from, kFrom);
  EXPECT_EQ(letters[0].target, MessageTarget::service("calc"));
  EXPECT_EQ(letters[0].message.payload.get(), original.payload.get());  // the caller's, not a copy
  // Every attempt went out with the same payload buffer.
  for (const auto& m : inner_->seen()) EXPECT_EQ(m.payload.get(), original.payload.get());
  // The back-off sleeps are part of the one sample.
  EXPECT_EQ(bus->latency()->count(), 1U);
  // The waits of 10 ms and 20 ms add up to at least 30000 microseconds. Sampling each attempt
  // separately would give three samples and leave the waits out.
  EXPECT_GE(bus->latency()->total_us(), 30000U);
}

TEST_F(ResilientBusTest, SuccessAfterRetriesIsNotDeadLettered) {
  auto bus = wrap(ResilientBusConfig::coordinator());
  // Two failures are scripted and the third call finds the script empty, so it succeeds on the
  // last attempt allowed.
  inner_->script({CoreError::runtime("a"), CoreError::runtime("b")});
  log::ScopedLogCapture capture;
  EXPECT_TRUE(send(*bus, message_of(1)).has_value());
  EXPECT_EQ(capture.sink().count("Operation succeeded after 2 retries"), 1U);
  EXPECT_EQ(bus->dead_letters()->counts().total_added, 0U);
  EXPECT_GE(bus->latency()->total_us(), 30000U);

  capture.sink().clear();
  EXPECT_TRUE(send(*bus, message_of(1)).has_value());
  EXPECT_TRUE(capture.sink().events().empty());  // a first-attempt success logs nothing
}

// Sending a request again may run its handler twice, so the retry loop must stop at an error that
// leaves open whether the first one ran. Such an error is returned unchanged after one call and
// dead-lettered with one attempt.
TEST_F(ResilientBusTest, RequestsThatMayHaveRunAreNotSentAgain) {
  // The router tells whether a failed remote request may have run; the text alone does not.
  const auto remote = [](std::string text, CoreError::Delivery delivery) {
    auto error = CoreError::runtime(std::move(text));
    error.set_delivery(delivery);
    return error;
  };
  constexpr auto kRan = CoreError::Delivery::MayHaveRun;
  // The first three errors get no delivery mark here and must be recognised as they are. The
  // others start like the retryable ones further down, so the mark has to decide.
  const std::vector<CoreError> may_have_run = {
      CoreError::timeout("send_request", 1s, "Waiting for response"),
      CoreError::runtime("Response channel closed"),
      CoreError::timeout("send_request (remote)", 1s, "Waiting for remote response"),
      remote("Remote routing failed: Timeout routing to service: svc", kRan),
      remote("Remote routing failed: Transport error: Remote node error: busy", kRan),
      remote("Remote routing failed: Transport error: Transport error: Network error: reset", kRan),
  };
  for (const auto& error : may_have_run) {
    // A fresh inner bus per case starts the call count at zero.
    inner_ = std::make_shared<ScriptedBus>();
    auto bus = wrap(ResilientBusConfig::coordinator());
    inner_->script({error});
    auto result = request(*bus, message_of(1));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), error.to_string());
    // The script holds one failure, so a second call would have succeeded. One call together with
    // an error shows that no retry took place.
    EXPECT_EQ(inner_->calls(), 1);
    auto letters = bus->dead_letters()->entries();
    ASSERT_EQ(letters.size(), 1U);
    EXPECT_EQ(letters[0].attempts, 1U);
  }
  // Routing that stopped before any call may be tried again.
  inner_ = std::make_shared<ScriptedBus>();
  auto again = wrap(ResilientBusConfig::coordinator());
  // Marked as not run, the error is retried. The second call finds the script empty and succeeds,
  // hence more than one call.
  inner_->script({remote("Remote routing failed: No route found for service: svc", CoreError::Delivery::NotRun)});
  (void)request(*again, message_of(1));
  EXPECT_GT(inner_->calls(), 1);
  // A transport failure before the request left the node is not one that ran.
  inner_ = std::make_shared<ScriptedBus>();
  auto unsent = wrap(ResilientBusConfig::coordinator());
  inner_->script({remote("Remote routing failed: Transport error: Transport error: Connection failed: refused",
                         CoreError::Delivery::NotRun)});
  (void)request(*unsent, message_of(1));
  EXPECT_GT(inner_->calls(), 1);
  // After a retried failure, a closed channel stops the loop with the attempts made.
  inner_ = std::make_shared<ScriptedBus>();
  auto bus = wrap(ResilientBusConfig::coordinator());
  // The full queue refused the message before a handler saw it, so it is retried. The closed
  // channel then ends the loop at two attempts, although the configuration allows three.
  inner_->script({CoreError::runtime("Backpressure: shard 0 queue full"), CoreError::runtime("Response channel closed")});
  EXPECT_FALSE(request(*bus, message_of(1)).has_value());
  EXPECT_EQ(inner_->calls(), 2);
  EXPECT_EQ(bus->dead_letters()->entries().at(0).attempts, 2U);
}

TEST_F(ResilientBusTest, WithoutRetryOrZeroAttempts) {
  // Without a retry configuration a message gets exactly one attempt, and without a latency window
  // no tracker exists, so latency() is null and callers must check it.
  auto once = wrap(ResilientBusConfig{std::nullopt, 10, DeadLetterQueue::kDefaultMaxBytes, std::nullopt});
  inner_->script({CoreError::runtime("x")});
  EXPECT_FALSE(send(*once, message_of(1)).has_value());
  EXPECT_EQ(inner_->calls(), 1);
  EXPECT_EQ(once->dead_letters()->entries().at(0).attempts, 1U);
  EXPECT_EQ(once->latency(), nullptr);

  RetryConfig none;
  // With zero attempts the loop body does not run and there is no error from the inner bus to
  // return. The wrapper supplies its own, and the message is still dead-lettered, with 0 attempts.
  none.max_attempts = 0;
  auto never = wrap(ResilientBusConfig{none, 10, DeadLetterQueue::kDefaultMaxBytes, 10});
  auto result = send(*never, message_of(1));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Runtime);
  EXPECT_EQ(result.error().text(), "Retry exhausted");
  // The inner bus is shared with `once`, so the count stays at the one call made there.
  EXPECT_EQ(inner_->calls(), 1);  // no further call
  EXPECT_EQ(never->dead_letters()->entries().at(0).attempts, 0U);
}

TEST_F(ResilientBusTest, PassThroughOperationsAreUntouched) {
  auto bus = wrap(ResilientBusConfig::coordinator());
  // Each operation adds one only if its result is exactly what the inner bus gave, so 4 means that
  // neither values nor errors were altered on the way.
  auto go = [](std::shared_ptr<ResilientMessageBus> b) -> asio::awaitable<int> {
    auto channel = bounded_channel<HandlerEnvelope>(1);
    int ok = 0;
    ok += (co_await b->register_handler(kFrom, channel.first)).has_value();
    BusMessage message;
    auto broadcast = co_await b->send_broadcast(kFrom, "p", std::move(message));
    ok += !broadcast && broadcast.error().text() == "No provider found for broadcast pattern: p";
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>();
    auto zero = co_await b->route_zero_copy(kFrom, std::move(bytes));
    ok += !zero && zero.error().text() == "zero";
    auto removed = co_await b->cleanup_module_endpoints(kFrom);
    ok += removed && *removed == 4;
    co_return ok;
  };
  EXPECT_EQ(run(go(bus)), 4);
  EXPECT_EQ(inner_->passed.load(), 4);
  EXPECT_EQ(inner_->calls(), 0);
  EXPECT_EQ(bus->dead_letters()->counts().total_added, 0U);  // a failed broadcast is not dead-lettered
  // Passed-on operations are not measured either; the tracker covers only sends and requests.
  EXPECT_EQ(bus->latency()->count(), 0U);
}

TEST_F(ResilientBusTest, StatisticsOverlayTheWrappedBus) {
  // With the default configuration the wrapper keeps no dead letters and no latency samples, so
  // the inner figures must appear unchanged, 99 and 98 included.
  auto plain = wrap(ResilientBusConfig{});
  EXPECT_EQ(plain->stats(), inner_->stats());

  auto bus = wrap(ResilientBusConfig{std::nullopt, 10, DeadLetterQueue::kDefaultMaxBytes, 10});
  auto empty = bus->stats();
  EXPECT_EQ(empty.messages_sent, 7U);
  // A configured tracker replaces the inner latency figures even before its first sample: the
  // inner 99 is gone and zeros stand in its place. The same holds for the inner 98 dead letters.
  EXPECT_EQ(empty.avg_latency_us + empty.p50_latency_us + empty.p99_latency_us + empty.p999_latency_us, 0U);
  EXPECT_EQ(empty.dead_letters_total, 0U);

  inner_->script({CoreError::runtime("x")});
  EXPECT_FALSE(send(*bus, message_of(1)).has_value());
  auto after = run(bus->get_stats());
  EXPECT_EQ(after.dead_letter_queue_len, 1U);
  EXPECT_EQ(after.dead_letters_total, 1U);
  EXPECT_EQ(after.p50_latency_us, after.p999_latency_us);  // one sample: every percentile is it
  EXPECT_EQ(after.p50_latency_us, bus->latency()->percentile(50));

  log::ScopedLogCapture capture;
  EXPECT_TRUE(run(bus->shutdown()).has_value());
  EXPECT_EQ(capture.sink().count("ResilientMessageBus shutdown: DLQ contains 1 messages (1 total added, 0 evicted)"),
            1U);
  // Shutdown is also forwarded, exactly once, after the wrapper has logged the state of its own
  // queue.
  EXPECT_EQ(inner_->passed.load(), 1);
}

TEST(LatencyTrackerTest, PercentilesOverTheWindow) {
  LatencyTracker four(10);
  for (std::uint64_t v : {40, 10, 30, 20}) four.record(v);
  // The rank is the percentage of (n - 1), rounded to an index into the sorted window. For 50
  // percent of four samples it points at 30 in 10, 20, 30, 40.
  EXPECT_EQ(four.percentile(50), 30U);  // index 1.5 rounds away from zero to 2
  EXPECT_EQ(four.percentile(0), 10U);
  EXPECT_EQ(four.percentile(100), 40U);
  EXPECT_EQ(four.average_us(), 25U);

  LatencyTracker full(10'000);
  for (std::uint64_t v = 0; v < 10'000; ++v) full.record(v);
  // 99.9 percent of 9999 is 9989.001, which rounds to index 9989. The samples equal their own
  // index, so the value is the same.
  EXPECT_EQ(full.percentile(99.9), 9989U);
  full.record(1'000'000);  // pushes out the oldest sample, 0
  EXPECT_EQ(full.percentile(0), 1U);
  EXPECT_EQ(full.percentile(100), 1'000'000U);
  EXPECT_EQ(full.count(), 10'001U);
  // Count and total cover each sample ever recorded, not just the window: 0 to 9999 add up to
  // 49,995,000, and the last sample makes it 50,995,000, although the evicted one no longer
  // affects the percentiles.
  EXPECT_EQ(full.total_us(), 9999U * 10'000U / 2 + 1'000'000U);

  // A window of zero keeps no samples, so percentiles read 0, but the running total and count
  // still give an average of 5.
  LatencyTracker none(0);
  none.record(5);
  EXPECT_EQ(none.percentile(50), 0U);
  EXPECT_EQ(none.average_us(), 5U);
}

DeadLetter letter_of(std::size_t payload_bytes, std::string topic) {
  return DeadLetter{message_of(payload_bytes, std::move(topic)), kFrom, MessageTarget::service("s"), "e", {}, 1};
}

TEST(DeadLetterQueueTest, BoundedByCountAndStoredBytesOldestFirst) {
  DeadLetterQueue by_count(3, 1 << 20);
  // Topics "0" to "3" go into three places, so "0" is evicted and "1" becomes the oldest.
  for (int i = 0; i < 4; ++i) by_count.add(letter_of(1, std::to_string(i)));
  auto counts = by_count.counts();
  EXPECT_EQ(counts.len, 3U);
  EXPECT_EQ(counts.total_added, 4U);
  EXPECT_EQ(counts.evicted, 1U);
  EXPECT_EQ(by_count.entries().front().message.topic, "1");

  // Measured at run time because the size of a record depends on the platform's type sizes. The
  // bounds below are built from this value rather than from fixed numbers.
  const auto one = dead_letter_bytes(letter_of(40, "a"));
  EXPECT_GT(one, 40U);  // the record itself counts, not only its payload
  // Room for two letters plus 10 bytes. A third needs at least 41 more, so the byte bound evicts
  // long before the limit of 100 letters.
  DeadLetterQueue by_bytes(100, 2 * one + 10);
  by_bytes.add(letter_of(40, "a"));
  by_bytes.add(letter_of(40, "b"));
  by_bytes.add(letter_of(40, "c"));  // no room for a third: "a" goes
  counts = by_bytes.counts();
  EXPECT_EQ(counts.len, 2U);
  EXPECT_EQ(counts.bytes, 2 * one);
  EXPECT_EQ(counts.evicted, 1U);
  EXPECT_EQ(by_bytes.entries().front().message.topic, "b");
  // Only the payload length differs from the first letters: 40 bytes are already part of `one`, so
  // one + 10 extra bytes give 2 * one + 10. The two older letters leave, which raises the
  // evictions from 1 to 3.
  by_bytes.add(letter_of(40 + one + 10, "d"));  // exactly the bound: everything older goes
  counts = by_bytes.counts();
  EXPECT_EQ(counts.len, 1U);
  EXPECT_EQ(counts.bytes, 2 * one + 10);
  EXPECT_EQ(counts.evicted, 3U);
  // One byte over the bound. The stored letter is pushed out and the new one is not kept, yet both
  // count as evicted, so 3 becomes 5 and total_added equals evicted.
  by_bytes.add(letter_of(41 + one + 10, "e"));  // larger than the bound on its own: not kept
  counts = by_bytes.counts();
  EXPECT_EQ(counts.len, 0U);
  EXPECT_EQ(counts.bytes, 0U);
  EXPECT_EQ(counts.total_added, 5U);
  EXPECT_EQ(counts.evicted, 5U);
}

// Large texts beside an empty payload are bounded like a large payload: each part of an
// entry a sender chooses counts.
TEST(DeadLetterQueueTest, TextsCountTowardsTheByteBound) {
  constexpr std::uint64_t kBound = 64 << 10;
  // Eight texts of 8 KiB would fill the 64 KiB bound on their own, so a queue that counts the
  // enlarged part holds at most eight letters. One that ignored it would keep many more.
  constexpr std::size_t kBig = 8 << 10;
  struct Case {
    const char* what;
    // Builds a new letter on each call, since the queue takes over the one it is given.
    std::function<DeadLetter()> make;
  };
  const std::vector<Case> cases = {
      {"topic", [] { return letter_of(0, std::string(kBig, 't')); }},
      {"service target",
       [] {
         auto l = letter_of(0, "t");
         l.target = MessageTarget::service(std::string(kBig, 's'));
         return l;
       }},
      {"module target",
       [] {
         auto l = letter_of(0, "t");
         l.target = MessageTarget::module(ModuleId{std::string(kBig, 'n'), "1", "i"});
         return l;
       }},
      {"endpoint target",
       [] {
         auto l = letter_of(0, "t");
         l.target = MessageTarget::dynamic_endpoint(std::string(kBig, 'e'));
         return l;
       }},
      {"sender",
       [] {
         auto l = letter_of(0, "t");
         l.from.instance = std::string(kBig, 'i');
         return l;
       }},
      {"error text",
       [] {
         auto l = letter_of(0, "t");
         l.error = std::string(kBig, 'x');
         return l;
       }},
      {"headers",
       [] {
         auto l = letter_of(0, "t");
         // The size is split evenly between key and value. If only one of them counted, about
         // twice as many letters would fit and the limit of eight would be exceeded.
         l.message.headers = std::map<std::string, std::string>{{std::string(kBig / 2, 'k'), std::string(kBig / 2, 'v')}};
         return l;
       }},
  };
  for (const auto& c : cases) {
    // The count limit is far above the 150 letters added, so evictions here can only come from the
    // byte bound.
    DeadLetterQueue queue(100'000, kBound);
    for (int i = 0; i < 150; ++i) queue.add(c.make());
    const auto counts = queue.counts();
    EXPECT_LE(counts.bytes, kBound) << c.what;
    EXPECT_LE(counts.len, 8U) << c.what;
    EXPECT_GE(counts.len, 1U) << c.what;
    EXPECT_EQ(counts.total_added, 150U) << c.what;
    // Each letter added is either still stored or counted as evicted; none may vanish from the
    // figures.
    EXPECT_EQ(counts.evicted, 150U - counts.len) << c.what;
  }
}

TEST(DeadLetterQueueTest, FullDefaultCapacityEvictsOne) {
  DeadLetterQueue queue;
  // Empty payloads and one-letter topics keep the letters small enough for the default byte bound,
  // so the default count of 100,000 decides. The one letter beyond it must cost a single eviction,
  // not a larger clear-out.
  for (int i = 0; i < 100'001; ++i) queue.add(letter_of(0, "x"));
  auto counts = queue.counts();
  EXPECT_EQ(counts.len, 100'000U);
  EXPECT_EQ(counts.total_added, 100'001U);
  EXPECT_EQ(counts.evicted, 1U);
}

}  // namespace
}  // namespace kyr::core::message_bus
