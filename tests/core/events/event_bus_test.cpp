/*
 * Drives an in-process EventBus through its public calls and checks results, error texts, log
 * counts and what subscribers receive. The fixture builds a new bus per test and wraps each
 * coroutine in run(), so the test bodies read as plain sequential code. Subscriptions are observed
 * in two ways: by looking a topic up in the trie, which yields ids, and by publishing and reading
 * the receiving ends of bounded channels. DeliveryCache and RetryPolicy are also tested alone,
 * with no bus. Expected texts contain the fixed version and default instance from bus_module, so
 * changing those defaults breaks the text comparisons.
 */
#include "core/events/event_bus.hpp"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/events/local_delivery.hpp"
#include "core/log/log_capture.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core {
namespace {

ModuleId bus_module(std::string name, std::string instance = "i1") {
  return ModuleId{std::move(name), "1.0.0", std::move(instance)};
}

RequestContext bus_caller(ModuleId module, std::vector<std::string> caps) {
  return RequestContext::make(std::move(module), std::move(caps), "req-1");
}

// Leaves out rbac.admin on purpose: a caller with these three may use every operation tested here
// but gets no admin rights. Tests that need an admin add it through with().
const std::vector<std::string> kAllEventCaps = {"eventbus.subscribe", "eventbus.unsubscribe", "eventbus.list"};

// Takes the list by value, so the shared kAllEventCaps is copied and stays unchanged.
std::vector<std::string> with(std::vector<std::string> caps, std::string extra) {
  caps.push_back(std::move(extra));
  return caps;
}

// For tests that look only at the subscription itself and never at a delivery.
EventHandler noop_handler() {
  return EventHandler{std::make_shared<const std::function<void(const Event&)>>([](const Event&) {})};
}

class EventBusTest : public testing::RuntimeFixture {
 protected:
  // GoogleTest constructs a new fixture object for each test, so no subscription or cached lookup
  // carries over from one test to the next.
  std::shared_ptr<EventBus> bus = EventBus::make(nullptr, nullptr);

  Result<SubscriptionId> sub(const RequestContext& c, std::string pattern, EventHandler h = noop_handler()) {
    return run(bus->subscribe(c, pattern, std::move(h)));
  }
  Result<void> unsub(const RequestContext& c, SubscriptionId id) { return run(bus->unsubscribe(c, id)); }
  Result<std::vector<std::pair<SubscriptionId, std::string>>> list(const RequestContext& c) {
    return run(bus->list_subscriptions(c));
  }
  // Asks the trie directly instead of publishing, so a test sees which ids match a topic without
  // any handler running.
  std::vector<SubscriptionId> matches(std::string topic) {
    // The lambda captures nothing and takes the bus and topic by value: parameters are held in the
    // coroutine frame, so they stay valid across the co_await.
    auto work = [](std::shared_ptr<EventBus> b, std::string t) -> boost::asio::awaitable<std::vector<SubscriptionId>> {
      auto trie = co_await b->topic_trie().read();
      co_return trie->lookup(t);
    };
    return run(work(bus, std::move(topic)));
  }
};

// With no collaborators given, the bus has no node id but still has a signing identity of its own:
// its one trusted key is its own public key, filed under a 32-character id.
TEST_F(EventBusTest, ConstructionDrawsOwnKeysAndTrustsItsPublicKey) {
  const auto keys = bus->trusted_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->first.size(), 32u);
  EXPECT_EQ(keys.begin()->second, bus->public_key().bytes());
  EXPECT_FALSE(bus->node_id().has_value());
  // A second bus must differ in both key and key id, which would fail if the keys were fixed or
  // shared within the process.
  auto other = EventBus::make(nullptr, nullptr);
  EXPECT_NE(other->public_key().bytes(), bus->public_key().bytes());
  EXPECT_NE(other->trusted_keys().begin()->first, keys.begin()->first);
  const auto admin = bus_caller(bus_module("m"), with(kAllEventCaps, "rbac.admin"));
  ASSERT_TRUE(list(admin).has_value());
  EXPECT_TRUE(list(admin)->empty());
}

TEST_F(EventBusTest, RecordsHaveTheirDebugForms) {
  const auto id = SubscriptionId::new_v4();
  // A UUID in text form is 32 hex digits and 4 hyphens, hence 36.
  EXPECT_EQ(id.to_string().size(), 36u);
  EXPECT_EQ(id.debug_string(), "SubscriptionId(" + id.to_string() + ")");
  auto [tx, rx] = bounded_channel<Event>(1);
  EXPECT_EQ(EventHandler{EventHandler::Module{bus_module("m")}}.debug_string(),
            "Module(" + bus_module("m").to_string() + ")");
  EXPECT_EQ(noop_handler().debug_string(), "Callback(<fn>)");
  // The callback here is value-initialised and holds no function, so the debug text has to come
  // from the handler's kind alone.
  EXPECT_EQ(EventHandler{EventHandler::AsyncCallback{}}.debug_string(), "AsyncCallback(<async fn>)");
  EXPECT_EQ(EventHandler{std::move(tx)}.debug_string(), "Channel(<sender>)");
}

// Capability set x operation x pattern -> result and text.
TEST_F(EventBusTest, SubscribeChecksCapabilityThenTopicRules) {
  struct Case {
    std::vector<std::string> caps;
    std::string pattern;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {{"rbac.admin"}, "a.b", "Module 'm@1.0.0/i1' lacks 'eventbus.subscribe' capability"},
      {{"eventbus.subscribe"}, "a.b", ""},
      {{"eventbus.subscribe"}, "", ""},
      {{"eventbus.subscribe"}, "system.*", "Topic 'system.' requires rbac.admin capability"},
      {{"eventbus.subscribe", "rbac.admin"}, "system.*", ""},
      {{"eventbus.subscribe"}, "module.*", "Topic 'module.' requires ownership of module '' or rbac.admin capability"},
      {{"eventbus.subscribe"}, "module.m.*", ""},
      {{"eventbus.subscribe"}, "*", "Topic '*' requires rbac.admin capability"},
      {{"eventbus.subscribe"}, "**", "Topic '**' requires rbac.admin capability"},
      {{"eventbus.subscribe", "rbac.operator"}, "*", "Topic '*' requires rbac.admin capability"},
      {{"eventbus.subscribe", "rbac.admin"}, "*", ""},
  };
  // Accepted subscriptions stay on the bus while later cases run; no case depends on the bus being
  // empty.
  for (const auto& c : cases) {
    const auto r = sub(bus_caller(bus_module("m"), c.caps), c.pattern);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << c.pattern;
    } else {
      ASSERT_FALSE(r.has_value()) << c.pattern;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::PermissionDenied) << c.pattern;
      EXPECT_EQ(r.error().text(), c.refusal) << c.pattern;
    }
  }
}

TEST_F(EventBusTest, AsteriskPatternIsRefusedWithAWarnUnlessAdminAndThenSeesReservedTopics) {
  log::ScopedLogCapture capture;
  const auto plain = bus_caller(bus_module("m"), kAllEventCaps);
  ASSERT_FALSE(sub(plain, "*").has_value());
  ASSERT_TRUE(capture.ok());
  // Counted before the admin subscribes, so the single warning belongs to the refusal above.
  EXPECT_EQ(capture.sink().count("RBAC DENIED: EventBus subscribe - topic permission denied"), 1u);
  const auto admin = bus_caller(bus_module("root"), with(kAllEventCaps, "rbac.admin"));
  const auto id = sub(admin, "*");
  ASSERT_TRUE(id.has_value());
  // The admin's "*" must match the reserved prefixes, another module's topic and even the empty
  // topic, and its id must be the only match, which also shows that the refused attempt left
  // nothing in the trie.
  for (std::string topic : {"system.x", "security.audit", "module.other.y", ""}) {
    EXPECT_EQ(matches(topic), std::vector<SubscriptionId>{*id}) << topic;
  }
}

TEST_F(EventBusTest, RefusedChannelSubscriptionClosesTheReceiver) {
  auto [tx, rx] = bounded_channel<Event>(1);
  // The sender moves into the call, so a refusal must destroy it along with the handler. If it
  // were kept anywhere, the receiver would look merely empty instead of Closed and its reader
  // would wait for events that cannot come.
  ASSERT_FALSE(sub(bus_caller(bus_module("m"), {}), "a", EventHandler{std::move(tx)}).has_value());
  const auto got = rx.try_recv();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, RecvError::Kind::Closed);
}

// Two subscriptions to one pattern get different ids under one index entry. Removing the first
// must leave the second reachable, and removing the last must leave neither an index count nor a
// trie match.
TEST_F(EventBusTest, SamePatternTwiceSharesOneIndexEntryUntilBothGo) {
  const auto c = bus_caller(bus_module("m"), kAllEventCaps);
  const auto one = sub(c, "a.b");
  const auto two = sub(c, "a.b");
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  auto index_size = [](std::shared_ptr<EventBus> b) -> boost::asio::awaitable<std::size_t> {
    auto index = co_await b->pattern_index().read();
    // A missing entry and an empty one both count as 0, so the test does not fix which of the two
    // the bus leaves behind.
    co_return index->contains("a.b") ? index->at("a.b").size() : 0;
  };
  EXPECT_EQ(run(index_size(bus)), 2u);
  ASSERT_TRUE(unsub(c, *one).has_value());
  EXPECT_EQ(run(index_size(bus)), 1u);
  EXPECT_EQ(matches("a.b"), std::vector<SubscriptionId>{*two});
  ASSERT_TRUE(unsub(c, *two).has_value());
  EXPECT_EQ(run(index_size(bus)), 0u);
  EXPECT_TRUE(matches("a.b").empty());
  // Removing an id twice is an error, not a silent success, and its kind is Runtime, which callers
  // can tell apart from a permission refusal.
  const auto again = unsub(c, *two);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreError::Kind::Runtime);
  EXPECT_EQ(again.error().text(), "Subscription " + two->to_string() + " not found");
}

// Ownership goes by the full module id including the instance: i2 of the same module and version
// can neither list nor remove what i1 subscribed, while an admin can do both.
TEST_F(EventBusTest, UnsubscribeAndListRespectOwnership) {
  const auto owner = bus_caller(bus_module("m", "i1"), kAllEventCaps);
  const auto sibling = bus_caller(bus_module("m", "i2"), kAllEventCaps);
  const auto admin = bus_caller(bus_module("root"), with(kAllEventCaps, "rbac.admin"));
  const auto mine = sub(owner, "a");
  const auto theirs = sub(sibling, "b");
  ASSERT_TRUE(mine && theirs);

  const auto own_list = list(owner);
  ASSERT_TRUE(own_list.has_value());
  ASSERT_EQ(own_list->size(), 1u);
  EXPECT_EQ(own_list->front(), std::make_pair(*mine, std::string("a")));
  EXPECT_EQ(list(admin)->size(), 2u);

  const auto refused = unsub(sibling, *mine);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::PermissionDenied);
  EXPECT_EQ(refused.error().text(), "Subscription " + mine->to_string() +
                                        " is owned by module 'm@1.0.0/i1', cannot be removed by 'm@1.0.0/i2'");
  EXPECT_EQ(matches("a"), std::vector<SubscriptionId>{*mine});  // nothing changed

  // Both sets lack the operation's capability. The caller here is m/i1, the owner of the
  // subscription, so neither ownership nor rbac.admin makes up for the missing capability.
  for (const auto& caps : {std::vector<std::string>{"rbac.admin"}, std::vector<std::string>{}}) {
    const auto c = bus_caller(bus_module("m"), caps);
    const auto u = unsub(c, *mine);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().text(), "Module 'm@1.0.0/i1' lacks 'eventbus.unsubscribe' capability");
    const auto l = list(c);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().text(), "Module 'm@1.0.0/i1' lacks 'eventbus.list' capability");
  }
  // The refused attempts above must not have removed anything, or this would fail with "not
  // found".
  EXPECT_TRUE(unsub(admin, *mine).has_value());
  EXPECT_TRUE(unsub(sibling, *theirs).has_value());
  EXPECT_TRUE(list(admin)->empty());
}

TEST_F(EventBusTest, PublishInternalReachesEveryMatchingSubscriptionOnce) {
  const auto c = bus_caller(bus_module("m"), with(kAllEventCaps, "rbac.admin"));
  struct Sub {
    std::string pattern;
    BoundedReceiver<Event> rx;
  };
  std::vector<Sub> subs;
  for (std::string pattern : {"*", "a.*", "a.b", "a.b.*", "b"}) {
    // Room for four events, so a wrongly repeated delivery would fit and be caught by the second
    // try_recv below instead of being lost to a full channel.
    auto [tx, rx] = bounded_channel<Event>(4);
    ASSERT_TRUE(sub(c, pattern, EventHandler{std::move(tx)}).has_value());
    subs.push_back({pattern, std::move(rx)});
  }
  Event e;
  e.topic = "a.b";
  e.source = bus_module("src");
  e.payload = std::make_shared<const std::vector<std::uint8_t>>();
  ASSERT_TRUE(run(bus->publish_internal(std::move(e))).has_value());
  // "a.b.*" needs something after "a.b", so it does not match the topic "a.b" itself, while "a.*"
  // does.
  const std::map<std::string, bool> expected = {{"*", true}, {"a.*", true}, {"a.b", true}, {"a.b.*", false}, {"b", false}};
  for (auto& s : subs) {
    const auto got = s.rx.try_recv();
    EXPECT_EQ(got.has_value(), expected.at(s.pattern)) << s.pattern;
    if (got) {
      EXPECT_EQ(got->topic, "a.b");
      EXPECT_FALSE(s.rx.try_recv().has_value()) << s.pattern << " got it twice";
    }
  }
  // A topic without subscribers is not an error: publishing to it succeeds.
  Event none;
  none.topic = "nobody.listens";
  none.payload = std::make_shared<const std::vector<std::uint8_t>>();
  EXPECT_TRUE(run(bus->publish_internal(std::move(none))).has_value());
}

// Publishing keeps each topic's subscribers for the next publish; every change of the
// subscriptions must still be seen by the publish after it.
TEST_F(EventBusTest, EachChangeOfTheSubscriptionsIsSeenByTheNextPublish) {
  const auto c = bus_caller(bus_module("m"), kAllEventCaps);
  // Has to return void, because a failed ASSERT_TRUE leaves the enclosing function with a plain
  // return; here that ends the lambda, not the test.
  const auto publish = [&] {
    Event e;
    e.topic = "a.b";
    e.payload = std::make_shared<const std::vector<std::uint8_t>>();
    ASSERT_TRUE(run(bus->publish_internal(std::move(e))).has_value());
  };
  publish();  // nobody yet: an empty list is kept for the topic
  auto [tx_a, rx_a] = bounded_channel<Event>(8);
  auto id_a = sub(c, "a.*", EventHandler{std::move(tx_a)});
  ASSERT_TRUE(id_a.has_value());
  // If the empty list kept by the first publish were still used, rx_a would get nothing.
  publish();
  EXPECT_TRUE(rx_a.try_recv().has_value());
  auto [tx_b, rx_b] = bounded_channel<Event>(8);
  ASSERT_TRUE(sub(c, "a.b", EventHandler{std::move(tx_b)}).has_value());
  publish();
  EXPECT_TRUE(rx_a.try_recv().has_value());
  EXPECT_TRUE(rx_b.try_recv().has_value());
  ASSERT_TRUE(unsub(c, *id_a).has_value());
  // "a.b" has now lost one of its two subscribers; the remaining one must still be served.
  publish();
  EXPECT_TRUE(rx_b.try_recv().has_value());
  // Its sender went with the subscription: nothing kept for the topic holds it open.
  const auto after = rx_a.try_recv();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, RecvError::Kind::Closed);
  // A secure subscription on the same trie changes nothing for plain subscribers.
  auto [secure_tx, secure_rx] = bounded_channel<SecureEvent>(8);
  ASSERT_TRUE(run(bus->subscribe_secure(c, "a.b", std::move(secure_tx))).has_value());
  publish();
  EXPECT_TRUE(rx_b.try_recv().has_value());
  // Exactly one event per publish: the secure subscription must not make the plain one receive a
  // second copy.
  EXPECT_FALSE(rx_b.try_recv().has_value());
}

// What a lookup that began before a change found is not kept; and the cache stays small
// whatever topics modules publish to.
TEST(DeliveryCacheTest, KeepsOnlyCurrentLookupsWithinItsBounds) {
  // Each entry has a fresh id and a null second member; the cache tests need only the number of
  // entries and the identity of the snapshot.
  const auto snapshot_of = [](std::size_t n) {
    auto s = std::make_shared<DeliverySnapshot>();
    for (std::size_t i = 0; i < n; ++i) s->emplace_back(SubscriptionId::new_v4(), nullptr);
    return std::shared_ptr<const DeliverySnapshot>(std::move(s));
  };
  DeliveryCache cache;
  std::uint64_t generation = 0;
  // On a miss, find also writes the cache's current generation into its second argument, and that
  // value must be handed back to store. This is why the tests call find before they store.
  ASSERT_EQ(cache.find("t", generation), nullptr);
  const auto stale = generation;
  // Stands for a subscription change that happens between a lookup's start and its end. Keeping
  // the result would hide that change from later publishes.
  cache.invalidate();
  cache.store(stale, "t", snapshot_of(1));
  EXPECT_EQ(cache.find("t", generation), nullptr) << "stored under a generation already gone";
  const auto one = snapshot_of(1);
  cache.store(generation, "t", one);
  // Compares pointers: a hit returns the very snapshot that was stored, not a copy.
  EXPECT_EQ(cache.find("t", generation), one);
  cache.invalidate();
  EXPECT_EQ(cache.find("t", generation), nullptr);

  struct Case {
    const char* what;
    std::string topic;
    std::size_t subscribers;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a topic at the byte bound", std::string(DeliveryCache::kMaxTopicBytes, 'x'), 1, true},
      {"a topic over it", std::string(DeliveryCache::kMaxTopicBytes + 1, 'x'), 1, false},
      {"more subscribers than the whole cache holds", "wide", DeliveryCache::kMaxEntries + 1, false},
  };
  for (const auto& c : cases) {
    DeliveryCache fresh;
    // This find must miss, and it also fetches the generation of the fresh cache; without it the
    // store could be dropped as stale and the refusal cases would pass for the wrong reason.
    ASSERT_EQ(fresh.find(c.topic, generation), nullptr);
    fresh.store(generation, c.topic, snapshot_of(c.subscribers));
    EXPECT_EQ(fresh.find(c.topic, generation) != nullptr, c.kept) << c.what;
  }
  // Topic after topic: once full it starts again, never growing past its bound.
  DeliveryCache busy;
  ASSERT_EQ(busy.find("first", generation), nullptr);
  busy.store(generation, "first", snapshot_of(1));
  // With "first" already in, t0 to t(kMaxTopics - 2) fill the cache and the last store is one too
  // many. That store clears the older topics and is itself kept, as the two checks below show.
  for (std::size_t i = 0; i < DeliveryCache::kMaxTopics; ++i) {
    busy.store(generation, fmt::format("t{}", i), snapshot_of(1));
  }
  EXPECT_EQ(busy.find("first", generation), nullptr);
  EXPECT_NE(busy.find(fmt::format("t{}", DeliveryCache::kMaxTopics - 1), generation), nullptr);
  // Subscribers over all topics are bounded too.
  DeliveryCache heavy;
  ASSERT_EQ(heavy.find("x", generation), nullptr);
  // Each half-plus-one fits alone but both together do not: with a bound of 100, for example, 51 +
  // 51 = 102. The second store therefore pushes out "a".
  heavy.store(generation, "a", snapshot_of(DeliveryCache::kMaxEntries / 2 + 1));
  heavy.store(generation, "b", snapshot_of(DeliveryCache::kMaxEntries / 2 + 1));
  EXPECT_EQ(heavy.find("a", generation), nullptr);
  EXPECT_NE(heavy.find("b", generation), nullptr);
}

// The attempt number starts at 1. The pause doubles from 10 to 20 ms, and by attempt 20 doubling
// would be far past the cap, so 1000 ms is returned.
TEST(RetryPolicyTest, PausesGrowAndAreCapped) {
  const auto p = RetryPolicy::at_least_once();
  EXPECT_EQ(p.delay_ms(1), 10u);
  EXPECT_EQ(p.delay_ms(2), 20u);
  EXPECT_EQ(p.delay_ms(20), 1000u);
}

// Does not finish within any test's run, so a delivery to it ends only when the bus stops waiting.
// If the timer is cancelled, use_awaitable throws, and the success below is not reached.
boost::asio::awaitable<Result<void>> hang_forever(Event) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(boost::asio::use_awaitable);
  co_return Result<void>{};
}

// Three subscribers share one topic: one whose receiver is gone, one that hangs and one that
// works. The two bad ones must not stop the good one from getting its event or make the publish
// fail.
TEST_F(EventBusTest, AtLeastOnceRetriesAFailingSubscriberAndBoundsAHungOne) {
  log::ScopedLogCapture capture;
  const auto c = bus_caller(bus_module("m"), kAllEventCaps);
  auto [closed_tx, closed_rx] = bounded_channel<Event>(1);
  { auto drop = std::move(closed_rx); }
  // The receiver was destroyed in the block above, so each send to this subscriber fails at once,
  // without a timeout.
  ASSERT_TRUE(sub(c, "x", EventHandler{std::move(closed_tx)}).has_value());
  auto hung = std::make_shared<const std::function<boost::asio::awaitable<Result<void>>(Event)>>(&hang_forever);
  ASSERT_TRUE(sub(c, "x", EventHandler{hung}).has_value());
  // Capacity 2 leaves room for a second copy, so a repeat to the healthy subscriber would show up
  // below.
  auto [tx, rx] = bounded_channel<Event>(2);
  ASSERT_TRUE(sub(c, "x", EventHandler{std::move(tx)}).has_value());

  Event e;
  e.topic = "x";
  e.payload = std::make_shared<const std::vector<std::uint8_t>>();
  e.delivery_guarantee = DeliveryGuarantee::AtLeastOnce;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(bus->publish_at_least_once(std::move(e))).has_value());
  // Three 100 ms attempts and two pauses, not the hour the hung handler asks for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_FALSE(rx.try_recv().has_value());  // delivered once: success ends the retries
  ASSERT_TRUE(capture.ok());
  {
    // Two failing subscribers with three attempts each: a retry follows the first and second
    // attempt, giving 2 x 2 = 4 warnings, and each gives up once, giving 2. Only the hung one
    // times out, once per attempt, hence 3.
    EXPECT_EQ(capture.sink().count("AtLeastOnce delivery failed, retrying with backoff (parallel)"), 4u);
    EXPECT_EQ(capture.sink().count("AtLeastOnce delivery exhausted retries (parallel)"), 2u);
    EXPECT_EQ(capture.sink().count("Local delivery timed out - subscriber too slow"), 3u);
  }
}

}  // namespace
}  // namespace kyr::core
