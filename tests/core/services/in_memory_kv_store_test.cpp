/*
 * Checks the in-memory key-value store: compare-and-swap, batches, listings, expiry and watches.
 * Most tests drive one operation at a time against a manual clock, so deadlines pass exactly when
 * a test says so. A key past its deadline can go in two ways: the background expiry queue removes
 * it, or a get or scan finds it first. Moving only the clock leaves the queue unrun, while advance
 * also lets it work, and several tests depend on that difference. Watches are used both as a
 * subject and as a record of which events a write sent. The last test runs concurrent workers on a
 * real runtime.
 */
#include "core/services/in_memory_kv_store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <boost/asio/detached.hpp>
#include <limits>

#include "core/log/log_capture.hpp"
#include "support/manual_io.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::services {
namespace {

namespace asio = boost::asio;
using core::testing::bytes;
using namespace std::chrono_literals;

KvChangeEvent set_event(std::string_view key, std::string_view value) {
  return KvChangeEvent::set(std::string(key), bytes(value));
}
KvChangeEvent delete_event(std::string_view key) { return KvChangeEvent::deleted(std::string(key)); }

// Wraps the store's coroutines in plain calls, so a test reads as a list of steps. The helpers are
// public because the table of rewrites in one test calls them from lambdas.
class InMemoryKvStoreTest : public core::testing::ManualIo {
 public:
  // Every change sent from now on, read without waiting.
  struct Recorder {
    // The stream buffers changes until take() drains it, so one recorder can check several steps
    // in turn, each seeing only what came since the last call.
    KvWatchStream stream;
    std::vector<KvChangeEvent> take() {
      std::vector<KvChangeEvent> out;
      while (auto got = stream.try_recv()) out.push_back(std::move(**got));
      return out;
    }
  };
  // An empty prefix matches every key. The watch starts here, so it must be opened before the
  // change it is meant to see.
  Recorder record() { return Recorder{std::move(*drive(store_->watch("")))}; }

  std::optional<KvValue> get(std::string_view key) { return *drive(store_->get(key)); }
  bool exists(std::string_view key) { return *drive(store_->exists(key)); }
  // A failed ASSERT returns only from this helper, not from the test that called it; the test
  // still counts as failed.
  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(drive(store_->set(key, bytes(value)))); }
  void set_ttl(std::string_view key, std::string_view value, std::uint64_t ttl) {
    const auto v = bytes(value);
    ASSERT_TRUE(drive(store_->set_with_ttl(key, v, ttl)));
  }
  std::vector<std::string> keys(std::optional<std::string_view> prefix = std::nullopt) {
    return *drive(store_->list_keys(prefix));
  }

  // The store shares the fixture's manual clock. Tests that need a clean state for each case
  // replace this pointer with a new store.
  std::shared_ptr<InMemoryKvStore> store_ = InMemoryKvStore::create(clock_);
};

TEST_F(InMemoryKvStoreTest, CompareAndSwapDecidesUnderTheKeysLock) {
  struct Case {
    const char* name;
    // An empty optional means that the key is absent, both for what is stored and for what is
    // expected. That is different from an empty string, which is a stored value of zero length,
    // and the table tries both.
    std::optional<std::string> stored;
    std::optional<std::string> expected;
    bool swapped;
  };
  const Case cases[] = {
      {"absent expected, missing key", std::nullopt, std::nullopt, true},
      {"absent expected, stored key", "old", std::nullopt, false},
      {"absent expected, stored empty value", "", std::nullopt, false},
      {"present expected, missing key", std::nullopt, "old", false},
      {"present expected, other value", "old", "olD", false},
      {"present expected, longer value", "old", std::string("old\0", 4), false},
      {"present expected, equal value", "old", "old", true},
      {"empty expected, stored empty value", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = InMemoryKvStore::create(clock_);
    // The starting value is written before the recorder opens, so the events below come from the
    // swap alone.
    if (c.stored) set("k", *c.stored);
    auto changes = record();
    std::optional<KvValue> expected;
    if (c.expected) expected = bytes(*c.expected);
    EXPECT_EQ(*drive(store_->compare_and_swap("k", expected, bytes("new"))), c.swapped);
    const auto now = get("k");
    if (c.swapped) {
      EXPECT_EQ(now, bytes("new"));
      // A successful swap sends one ordinary set event. A refused one must leave the value as it
      // was and send nothing.
      EXPECT_EQ(changes.take(), std::vector{set_event("k", "new")});
    } else {
      EXPECT_EQ(now, c.stored ? std::optional(bytes(*c.stored)) : std::nullopt);
      EXPECT_TRUE(changes.take().empty());
    }
  }
}

TEST_F(InMemoryKvStoreTest, WritesAndDeletesSendOneEventEach) {
  auto changes = record();
  set("a", "1");
  set("a", "1");  // the same value again is still a write
  EXPECT_TRUE(*drive(store_->delete_key("a")));
  // Deleting reports whether the key was there, so the second attempt gives false and adds no
  // event.
  EXPECT_FALSE(*drive(store_->delete_key("a")));
  EXPECT_EQ(changes.take(), (std::vector{set_event("a", "1"), set_event("a", "1"), delete_event("a")}));

  // Applied in order; the delete of a missing key sends nothing but still counts.
  std::vector<KvBatchOp> ops{{"a", bytes("1")}, {"b", std::nullopt}, {"a", bytes("2")}};
  EXPECT_EQ(*drive(store_->batch_write(ops)), 3U);
  EXPECT_EQ(get("a"), bytes("2"));
  EXPECT_FALSE(exists("b"));
  EXPECT_EQ(changes.take(), (std::vector{set_event("a", "1"), set_event("a", "2")}));
  // An empty batch succeeds and counts zero operations.
  EXPECT_EQ(*drive(store_->batch_write({})), 0U);

  EXPECT_EQ(*drive(store_->batch_write({{"a", std::nullopt}})), 1U);
  EXPECT_EQ(changes.take(), std::vector{delete_event("a")});
}

TEST_F(InMemoryKvStoreTest, ListingsAreSortedByBytesAndFilteredByPrefix) {
  // The keys go in out of order, each with its own name as its value, so the scan below can check
  // that every value stayed with its key.
  for (const char* k : {"b", "ab", "a", "\xff", "A", "a\x01", "abc"}) set(k, k);
  // Order is by unsigned byte: "A" is 0x41, "a" is 0x61 and 0xff comes last. Comparing signed
  // chars would put "\xff" first. A shorter key precedes the longer ones it begins, so "a" comes
  // before "a\x01" and "ab".
  const std::vector<std::string> all{"A", "a", "a\x01", "ab", "abc", "b", "\xff"};
  EXPECT_EQ(keys(), all);
  EXPECT_EQ(keys(""), all);
  EXPECT_EQ(keys("ab"), (std::vector<std::string>{"ab", "abc"}));
  EXPECT_TRUE(keys("zz").empty());

  auto pairs = *drive(store_->scan("a"));
  std::vector<std::string> scanned;
  for (auto& [k, v] : pairs) {
    EXPECT_EQ(v, bytes(k));
    scanned.push_back(k);
  }
  EXPECT_EQ(scanned, (std::vector<std::string>{"a", "a\x01", "ab", "abc"}));
  EXPECT_EQ(drive(store_->scan(""))->size(), all.size());
}

// Shows which operations look at the deadline. exists and list_keys report the key although it is
// already due, get finds it expired and removes it, and the second exists then no longer sees it.
TEST_F(InMemoryKvStoreTest, ZeroTtlExpiresOnTheFirstRead) {
  auto changes = record();
  // In one coroutine, so that the expiry queue gets no turn in between.
  auto steps = [](std::shared_ptr<InMemoryKvStore> s) -> asio::awaitable<std::vector<bool>> {
    // The store comes in as a parameter rather than a capture, so the coroutine's own frame keeps
    // it alive.
    const auto v = bytes("v");
    co_await s->set_with_ttl("k", v, 0);
    std::vector<bool> seen;
    // Present until something removes it; the read then does, sending nothing.
    seen.push_back(*co_await s->exists("k"));
    seen.push_back((co_await s->list_keys(std::nullopt))->size() == 1);
    seen.push_back((co_await s->get("k"))->has_value());
    seen.push_back(*co_await s->exists("k"));
    co_return seen;
  };
  EXPECT_EQ(drive(steps(store_)), (std::vector<bool>{true, true, false, false}));
  // Only the write is seen: a watcher gets no delete event when a key expires.
  EXPECT_EQ(changes.take(), std::vector{set_event("k", "v")});
}

TEST_F(InMemoryKvStoreTest, ScanLeavesOutAndRemovesExpiredKeysButListKeysStillShowsThem) {
  set_ttl("p/old", "1", 10);
  set("p/live", "2");
  set("q", "3");
  clock_->advance(10s);  // not settled: the expiry queue has not run yet
  EXPECT_EQ(keys("p/"), (std::vector<std::string>{"p/live", "p/old"}));
  // The deadline is reached exactly at 10 seconds, which already counts as expired. The scan drops
  // the key from its result and from the store, so the listing after it no longer shows it.
  auto pairs = *drive(store_->scan("p/"));
  ASSERT_EQ(pairs.size(), 1U);
  EXPECT_EQ(pairs[0].first, "p/live");
  EXPECT_EQ(keys("p/"), std::vector<std::string>{"p/live"});
}

TEST_F(InMemoryKvStoreTest, TheExpiryQueueRemovesAKeyAtItsLatestDeadlineOnly) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  set_ttl("k", "v", 10);
  advance(5s);
  // Now at 5 s, the rewrite moves the deadline from 10 s to 105 s. The queue may still hold the
  // older one and must not act on it.
  set_ttl("k", "w", 100);
  advance(5s);  // the first deadline passes: the key now expires at 105 s
  EXPECT_TRUE(exists("k"));
  // This brings the clock to 104 s, one second short of the deadline; the next step reaches it.
  advance(94s);
  EXPECT_TRUE(exists("k"));
  advance(1s);
  EXPECT_FALSE(exists("k"));
  // Two deadlines were set but the key was removed once, so there is exactly one removal message.
  EXPECT_EQ(capture.sink().count("TTL expired, key removed"), 1U);
  // The match is the message from the first write, with a TTL of 10 and not 100.
  const auto logged = capture.sink().find("Key set with TTL");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->target, "kyr_core::services");
  ASSERT_NE(logged->field("ttl_seconds"), nullptr);
  EXPECT_EQ(logged->field("ttl_seconds")->as_uint(), 10U);
}

// When the second key arrives the queue is already waiting for 1000 s. It has to notice the
// earlier deadline, or "early" would still be listed long after its 10 seconds.
TEST_F(InMemoryKvStoreTest, AnEarlierDeadlineWakesTheQueueBeforeALaterOne) {
  set_ttl("late", "v", 1000);
  set_ttl("early", "v", 10);
  advance(10s);
  EXPECT_FALSE(exists("early"));
  EXPECT_TRUE(exists("late"));
}

// A value written without TTL never vanishes, whatever deadline the key had before.
TEST_F(InMemoryKvStoreTest, WritesWithoutTtlClearTheDeadline) {
  struct Case {
    const char* name;
    // Each entry replaces the value by a different route, and all of them must drop the old
    // deadline.
    std::function<void(InMemoryKvStoreTest&)> rewrite;
  };
  const Case cases[] = {
      {"set", [](InMemoryKvStoreTest& t) { t.set("k", "w"); }},
      {"delete then set",
       [](InMemoryKvStoreTest& t) {
         EXPECT_TRUE(*t.drive(t.store_->delete_key("k")));
         t.set("k", "w");
       }},
      {"batch write", [](InMemoryKvStoreTest& t) { t.drive(t.store_->batch_write({{"k", bytes("w")}})); }},
      {"compare and swap",
       [](InMemoryKvStoreTest& t) { EXPECT_TRUE(*t.drive(t.store_->compare_and_swap("k", bytes("v"), bytes("w")))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = InMemoryKvStore::create(clock_);
    set_ttl("k", "v", 10);
    c.rewrite(*this);
    // An hour is far beyond the old 10-second deadline, so a deadline left behind would have taken
    // the key by now.
    advance(3600s);
    EXPECT_EQ(get("k"), bytes("w"));
    // The scan applies its own expiry check, so it is tried as well as get.
    EXPECT_EQ(drive(store_->scan(""))->size(), 1U);
  }
}

// The queue's entry for a passed deadline must not take away a value written with a
// later deadline after that deadline passed.
TEST_F(InMemoryKvStoreTest, RemovalRechecksTheDeadlineUnderTheLock) {
  set_ttl("k", "v", 10);
  clock_->advance(10s);  // due, but the queue has not run
  // The new deadline is 110 s. When settle lets the queue run, the entry for 10 s is due but no
  // longer describes the key.
  set_ttl("k", "w", 100);
  settle();
  EXPECT_EQ(get("k"), bytes("w"));
  // The clock reaches 110 s, and the new deadline still does its work.
  advance(100s);
  EXPECT_FALSE(exists("k"));
}

// A module rewriting one key with a long TTL must not grow the expiry queue without end.
TEST_F(InMemoryKvStoreTest, TheExpiryQueueStaysInProportionToTheKeys) {
  auto rewrite = [](std::shared_ptr<InMemoryKvStore> s) -> asio::awaitable<void> {
    const auto v = bytes("v");
    // Each rewrite has a deadline one second later than the last, so none repeats an earlier one.
    // The final deadline is 1,004,999 s.
    for (int i = 0; i < 5000; ++i) co_await s->set_with_ttl("k", v, 1'000'000 + static_cast<std::uint64_t>(i));
    co_await s->set_with_ttl("other", v, 50);
  };
  drive(rewrite(store_));
  // Over 5000 deadlines were set for two keys, so outdated entries must have been dropped along
  // the way, well before they fell due.
  EXPECT_LE(store_->pending_expiries(), 1024U);
  advance(50s);
  EXPECT_FALSE(exists("other"));
  // After the 50 seconds already passed this leads to 1,004,998 s, one second before the last
  // deadline. The key must hold until then and go in the next step.
  advance(std::chrono::seconds(1'000'000 + 4999 - 50 - 1));
  EXPECT_TRUE(exists("k"));
  advance(1s);
  EXPECT_FALSE(exists("k"));
  // With both keys gone no outdated entry may remain either.
  EXPECT_EQ(store_->pending_expiries(), 0U);
}

TEST_F(InMemoryKvStoreTest, TheExpiryQueueRestartsWhenItsRunTimeWentAway) {
  {
    asio::io_context other;
    auto first = [](std::shared_ptr<InMemoryKvStore> s) -> asio::awaitable<void> {
      const auto v = bytes("v");
      co_await s->set_with_ttl("a", v, 10);
    };
    asio::co_spawn(other, first(store_), asio::detached);
    // poll runs what is ready and returns without waiting for the timer. The context is then
    // destroyed at the end of the block, and the waiting task with it.
    other.poll();  // the queue's task now waits on `other`, which goes
  }
  // This write runs on the fixture's own context and has to start the queue again. The new task
  // must also take over the deadline of "a", which was set on the context that is gone.
  set_ttl("b", "v", 10);
  advance(10s);
  EXPECT_FALSE(exists("a"));
  EXPECT_FALSE(exists("b"));
}

TEST_F(InMemoryKvStoreTest, TtlPastTheClocksRangeIsCapped) {
  // Each value breaks a different step if unchecked. The first does not fit a signed 64-bit
  // number, the second is the largest that does, and 2^40 seconds fits as seconds but not as
  // nanoseconds: about 1.1 x 10^21 against a limit near 9.2 x 10^18.
  for (const std::uint64_t ttl : {std::numeric_limits<std::uint64_t>::max(),
                                  static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                                  std::uint64_t{1} << 40}) {
    SCOPED_TRACE(ttl);
    store_ = InMemoryKvStore::create(clock_);
    set_ttl("k", "v", ttl);
    // Ten years pass. A deadline that had wrapped around would lie in the past, and the key would
    // be gone.
    advance(std::chrono::hours(24 * 365 * 10));
    EXPECT_EQ(get("k"), bytes("v"));
  }
  // The addition stops at the largest time point instead of overflowing, while a small value is
  // added as usual.
  EXPECT_EQ(Clock::add_seconds(Clock::TimePoint{}, std::numeric_limits<std::uint64_t>::max()), Clock::TimePoint::max());
  EXPECT_EQ(Clock::add_seconds(Clock::TimePoint{}, 5), Clock::TimePoint{} + 5s);
}

TEST_F(InMemoryKvStoreTest, WatchesSeeOnlyLaterChangesAndReportLag) {
  set("before", "x");
  auto stream = drive(store_->watch(""));
  ASSERT_TRUE(stream);
  // The stream keeps the latest 1024 changes, so 1025 writes with no read in between push out
  // exactly one, k0.
  for (int i = 0; i < 1025; ++i) set(fmt::format("k{}", i), "v");
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  // The lag is noticed on reading, not on writing, which is why the log capture may start after
  // the writes. The read logs the number skipped and goes on with the oldest change still held.
  auto first = drive(stream->recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, "k1");  // "before" was never seen; k0 was overwritten
  const auto lagged = capture.sink().find("KV watch stream lagged, skipped 1 events");
  ASSERT_TRUE(lagged);
  EXPECT_EQ(lagged->target, "kyr_core::services::kv_watch");
  EXPECT_EQ(lagged->field("filter")->text(), "Prefix(\"\")");
  EXPECT_EQ(lagged->field("skipped")->as_uint(), 1U);
}

TEST_F(InMemoryKvStoreTest, WatchScopesAndTheClosedChannel) {
  auto module = drive(store_->watch_module("billing", "inv"));
  ASSERT_TRUE(module);
  // The module name gets an "@" added, so a watch on "billing" covers all its versions but not a
  // module whose name merely begins that way.
  EXPECT_EQ(module->scope(), KvWatchScope::module_scoped("billing@", "inv"));
  auto prefix = drive(store_->watch("p"));
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->scope(), KvWatchScope::for_prefix("p"));

  set("billing@1.0.0/a:invoice", "1");
  set("other", "2");
  set("p1", "3");
  store_.reset();  // the only sender goes: buffered changes first, then closed
  auto got = drive(module->recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, "billing@1.0.0/a:invoice");
  // The two changes still buffered, "other" and "p1", are outside this scope and are passed over,
  // so the read comes to the end and reports the closed channel.
  auto closed = drive(module->recv());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "Runtime error: KV watch channel closed");
  // Each stream reads at its own pace: the other one having reached the end takes nothing from
  // this one.
  EXPECT_EQ(drive(prefix->recv())->key, "p1");
}

TEST(KvWatchScopeTest, MatchingIsBytewiseOnPrefixAndUserPart) {
  struct Case {
    KvWatchScope scope;
    const char* key;
    bool matches;
  };
  // A module scope has two parts: the key must start with the module prefix, and what follows the
  // first ":" must start with the user prefix. With "m-" and "x", "m-1:xy" matches because its
  // user part is "xy".
  const auto module = KvWatchScope::module_scoped("m-", "x");
  // With an empty user prefix the ":" is not needed either, so "m-1" matches here but not in the
  // scope above.
  const auto module_any = KvWatchScope::module_scoped("m-", "");
  const Case cases[] = {
      {KvWatchScope::for_prefix(""), "anything", true},
      {KvWatchScope::for_prefix(""), "", true},
      {KvWatchScope::for_prefix("ab"), "abc", true},
      {KvWatchScope::for_prefix("ab"), "Abc", false},
      {KvWatchScope::for_prefix("ab"), "a", false},
      {module, "m-1:xy", true},
      {module, "m-1:yx", false},
      {module, "n-1:xy", false},
      {module, "m-1", false},
      {module, "m-1:a:xy", false},  // the user part starts after the first ':'
      {module, "m-1:x", true},
      {module_any, "m-1", true},
      {module_any, "m-", true},
      {module_any, "m", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.scope.matches(c.key), c.matches) << c.scope.debug_text() << " " << c.key;
  }
  EXPECT_EQ(module.debug_text(), R"(ModuleScoped { module_name_prefix: "m-", user_key_prefix: "x" })");
  // Quotes and line breaks in the prefix are escaped, so the text stays on one line in a log.
  EXPECT_EQ(KvWatchScope::for_prefix("a\"b\n").debug_text(), R"(Prefix("a\"b\n"))");
}

// Many threads incrementing one counter by compare-and-swap lose no update.
class InMemoryKvStoreThreadsTest : public core::testing::RuntimeFixture {};

TEST_F(InMemoryKvStoreThreadsTest, ConcurrentCompareAndSwapLosesNoIncrement) {
  auto store = InMemoryKvStore::create();
  constexpr int kWorkers = 8;
  constexpr int kIncrements = 200;
  auto worker = [](std::shared_ptr<InMemoryKvStore> s) -> asio::awaitable<void> {
    // The counter moves only when a swap succeeds. A worker that lost the race reads the value
    // again and retries, so each makes exactly 200 increments.
    for (int i = 0; i < kIncrements;) {
      auto now = co_await s->get("n");
      const int n = *now ? std::stoi(std::string((**now).begin(), (**now).end())) : 0;
      std::optional<KvValue> expected;
      // While the key is missing, the expected value stays empty and the count starts from 0. Of
      // several workers trying to create the key at once, only one succeeds.
      if (*now) expected = **now;
      const auto next = std::to_string(n + 1);
      if (*co_await s->compare_and_swap("n", std::move(expected), KvValue(next.begin(), next.end()))) ++i;
    }
  };
  std::vector<std::future<void>> done;
  for (int w = 0; w < kWorkers; ++w) done.push_back(spawn_future(runtime_.executor(), worker(store)));
  // get waits for each worker and rethrows anything it threw, so the total is read only after all
  // of them are done.
  for (auto& d : done) d.get();
  auto total = run(store->get("n"));
  // Eight workers with 200 increments each must give 1600; an update overwritten by another worker
  // would leave the total lower.
  EXPECT_EQ(std::string((**total).begin(), (**total).end()), std::to_string(kWorkers * kIncrements));
}

}  // namespace
}  // namespace kyr::core::services
