// Publish entry points: RBAC, the three delivery paths, the exactly-once marker and delivery
// to modules through the real message bus.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>

#include "core/endpoints/system_event_codec.hpp"
#include "core/event_bus/system_event_source.hpp"
#include "core/events/endpoint_events.hpp"
#include "core/events/event_bus.hpp"
#include "core/events/event_codec.hpp"
#include "core/log/log_capture.hpp"
#include "core/message_bus/bus_harness.hpp"
#include "core/services/in_memory_kv_store.hpp"

namespace kyr::core {
namespace {

using services::KvValue;

// Drives publish from end to end, first with callback subscribers and then with modules reached
// over a real message bus. PublishTest sends events through a bus backed by a store whose calls
// can be made to fail, and reads the outcome from the result, a counter, the captured log and the
// stored markers. ModuleDeliveryTest registers modules that provide or require services, because
// the message bus refuses a target that a registered sender's requirements do not cover. A refused
// module delivery does not fail the publish, so those tests look at statistics, the log and what
// the handlers received.
ModuleId publisher(std::string name) { return ModuleId{std::move(name), "1.0.0", "i1"}; }

// The source is copied into the event before it is moved into the context, so the caller and the
// claimed source start out as the same module; a test that needs them to differ replaces the
// context afterwards. An empty caps list gives a caller that may not publish.
Event event_on(std::string topic, ModuleId source, std::vector<std::string> caps = {"eventbus.publish"}) {
  Event e;
  e.topic = std::move(topic);
  e.source = source;
  e.timestamp = std::chrono::system_clock::now();
  e.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  e.context = std::make_shared<const RequestContext>(RequestContext::make(std::move(source), std::move(caps), "r"));
  return e;
}

// The in-memory store, with the two calls the exactly-once path makes failing on demand.
class FlakyKv final : public services::KvStore {
 public:
  std::shared_ptr<services::InMemoryKvStore> inner = services::InMemoryKvStore::create();
  bool fail_cas = false;
  bool fail_ttl = false;

  boost::asio::awaitable<Result<std::optional<KvValue>>> get(std::string_view k) override { return inner->get(k); }
  boost::asio::awaitable<Result<void>> set(std::string_view k, KvValue v) override { return inner->set(k, std::move(v)); }
  boost::asio::awaitable<Result<bool>> delete_key(std::string_view k) override { return inner->delete_key(k); }
  boost::asio::awaitable<Result<bool>> exists(std::string_view k) override { return inner->exists(k); }
  boost::asio::awaitable<Result<std::vector<std::string>>> list_keys(std::optional<std::string_view> p) override {
    return inner->list_keys(p);
  }
  // A coroutine, unlike the plain forwards above, because it may answer with an error itself. It
  // starts on being awaited, so the text behind k has to stay valid until then.
  boost::asio::awaitable<Result<bool>> compare_and_swap(std::string_view k, std::optional<KvValue> e,
                                                        KvValue v) override {
    // Failing before the inner store is reached leaves no marker behind, so the same key can still
    // be claimed later.
    if (fail_cas) co_return std::unexpected(CoreError::runtime("store down"));
    co_return co_await inner->compare_and_swap(k, std::move(e), std::move(v));
  }
  boost::asio::awaitable<Result<void>> set_with_ttl(std::string_view k, std::span<const std::uint8_t> v,
                                                    std::uint64_t ttl) override {
    if (fail_ttl) co_return std::unexpected(CoreError::runtime("ttl refused"));
    co_return co_await inner->set_with_ttl(k, v, ttl);
  }
  boost::asio::awaitable<Result<std::vector<services::KvPair>>> scan(std::string_view p) override {
    return inner->scan(p);
  }
  boost::asio::awaitable<Result<std::uint64_t>> batch_write(std::vector<services::KvBatchOp> ops) override {
    return inner->batch_write(std::move(ops));
  }
};

class PublishTest : public testing::RuntimeFixture {
 protected:
  std::shared_ptr<FlakyKv> kv = std::make_shared<FlakyKv>();
  std::shared_ptr<EventBus> bus = EventBus::make(nullptr, kv);
  std::atomic<int> seen{0};

  // A catch-all callback subscription counting what arrives.
  void count_everything() {
    // The bare "*" pattern needs rbac.admin on top of eventbus.subscribe; without it the
    // subscription is refused and nothing would be counted.
    auto admin = RequestContext::make(publisher("watcher"), {"eventbus.subscribe", "rbac.admin"}, "r");
    auto counter = std::make_shared<const std::function<void(const Event&)>>([this](const Event&) { ++seen; });
    ASSERT_TRUE(run(bus->subscribe(admin, "*", EventHandler{counter})));
  }
};

TEST_F(PublishTest, PublishChecksContextCapabilityAndTopicBeforeDelivering) {
  count_everything();
  log::ScopedLogCapture capture;
  auto no_context = event_on("orders.new", publisher("a"));
  no_context.context.reset();
  struct Case {
    std::string name;
    Event event;
    std::string error;  // empty: delivered
    std::string log;
  };
  // Holding eventbus.subscribe or events.publish does not stand in for eventbus.publish. A topic
  // under module.<name> belongs to the module of that name: a may publish module.a.x but not
  // module.b.x.
  const Case cases[] = {
      {"no context", no_context, "Permission denied: Event missing RequestContext - RBAC check required",
       "RBAC DENIED: EventBus publish - no request context"},
      {"no capabilities", event_on("orders.new", publisher("a"), {}),
       "Permission denied: Module 'a@1.0.0/i1' lacks 'eventbus.publish' capability",
       "RBAC DENIED: EventBus publish - missing capability"},
      {"only an alias", event_on("orders.new", publisher("a"), {"eventbus.subscribe", "events.publish"}),
       "Permission denied: Module 'a@1.0.0/i1' lacks 'eventbus.publish' capability",
       "RBAC DENIED: EventBus publish - missing capability"},
      {"another module's topic", event_on("module.b.x", publisher("a")),
       "Permission denied: Topic 'module.b.x' requires ownership of module 'b' or rbac.admin capability",
       "RBAC DENIED: EventBus publish - topic permission failed"},
      {"own module topic", event_on("module.a.x", publisher("a")), "", "RBAC ALLOWED: EventBus publish"},
      {"plain topic", event_on("orders.new", publisher("a")), "", "RBAC ALLOWED: EventBus publish"},
  };
  for (const auto& c : cases) {
    capture.sink().clear();
    const int before = seen;
    auto result = run(bus->publish(c.event));
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().to_string();
      EXPECT_EQ(seen, before + 1) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().to_string(), c.error) << c.name;
      EXPECT_EQ(seen, before) << c.name;
    }
    EXPECT_EQ(capture.sink().count(c.log), 1u) << c.name;
  }
  // The host's own events need no context.
  EXPECT_TRUE(run(bus->publish_system(no_context)));
  // Two allowed cases plus the system event make 3; the four refusals add nothing.
  EXPECT_EQ(seen, 3);
}

TEST_F(PublishTest, AtLeastOnceTakesTheRetryingPath) {
  auto admin = RequestContext::make(publisher("w"), {"eventbus.subscribe"}, "r");
  auto attempts = std::make_shared<std::atomic<int>>(0);
  // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
  // closure has to live while an attempt is suspended. Holding it by shared_ptr here sees to that.
  auto flaky = std::make_shared<const std::function<boost::asio::awaitable<Result<void>>(Event)>>(
      [attempts](Event) -> boost::asio::awaitable<Result<void>> {
        // The first attempt hangs past the limit; the retry answers at once.
        if (attempts->fetch_add(1) == 0) {
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(2));
          co_await t.async_wait(boost::asio::use_awaitable);
        }
        co_return Result<void>{};
      });
  ASSERT_TRUE(run(bus->subscribe(admin, "jobs.*", EventHandler{flaky})));
  auto e = event_on("jobs.done", publisher("a"));
  e.delivery_guarantee = DeliveryGuarantee::AtLeastOnce;
  EXPECT_TRUE(run(bus->publish(e)));
  EXPECT_EQ(*attempts, 2);
}

TEST_F(PublishTest, ExactlyOnceMarksEachPublishersKeyOnce) {
  count_everything();
  auto once = [](std::string source, std::optional<std::string> key, std::string topic = "orders.new") {
    auto e = event_on(std::move(topic), publisher(std::move(source)));
    e.delivery_guarantee = DeliveryGuarantee::ExactlyOnce;
    e.idempotency_key = std::move(key);
    return e;
  };
  // Without a key there is nothing to mark, so the publish fails before it writes to the store, as
  // the empty key list shows.
  auto missing = run(bus->publish(once("a", std::nullopt)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Runtime error: ExactlyOnce delivery requires idempotency_key");
  EXPECT_TRUE(run(kv->inner->list_keys(std::nullopt))->empty());

  log::ScopedLogCapture capture;
  // A duplicate is no error to its publisher: the second call returns success as well, and the
  // unmoved counter and the log line tell the two apart.
  EXPECT_TRUE(run(bus->publish(once("a", "k1"))));
  EXPECT_TRUE(run(bus->publish(once("a", "k1", "other.topic"))));  // same key, other topic: refused
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(capture.sink().count("Event already delivered (exactly-once, duplicate rejected - CAS failed)") == 1);
  // Another module's identical key is its own: A cannot suppress B's event.
  EXPECT_TRUE(run(bus->publish(once("b", "k1"))));
  EXPECT_EQ(seen, 2);
  // An empty key is a key.
  EXPECT_TRUE(run(bus->publish(once("a", ""))));
  // The first empty-key event is delivered and the second is a duplicate, so the counter goes from
  // 2 to 3, not 4.
  EXPECT_TRUE(run(bus->publish(once("a", ""))));
  EXPECT_EQ(seen, 3);
  // A marker is a fixed prefix, the length of the caller's name, the name and the key: for a and
  // k1 that ends in 1:a:k1. The topic is not part of it, which is why the event on other.topic was
  // taken for a duplicate.
  const auto keys = *run(kv->inner->list_keys(std::nullopt));
  EXPECT_EQ(keys, (std::vector<std::string>{"eventbus_delivered_1:a:", "eventbus_delivered_1:a:k1",
                                            "eventbus_delivered_1:b:k1"}));
  EXPECT_EQ(*run(kv->inner->get("eventbus_delivered_1:a:k1")), KvValue{'1'});
  // Length first: "ab" + "c:k" and "a" + "bc:k" never share a marker.
  auto ab = once("ab", "c:k"), a = once("a", "bc:k");
  EXPECT_NE(exactly_once_marker_key(ab), exactly_once_marker_key(a));
  // The caller is the context's module, not the source it claims: "a" naming "b" as its
  // source marks its own key and cannot consume b's.
  auto claimed = once("b", "k2");
  claimed.context = std::make_shared<const RequestContext>(
      RequestContext::make(publisher("a"), {"eventbus.publish"}, "r"));
  EXPECT_EQ(exactly_once_marker_key(claimed), "eventbus_delivered_1:a:k2");
  EXPECT_TRUE(run(bus->publish(claimed)));
  EXPECT_TRUE(run(bus->publish(once("b", "k2"))));
  // Both were delivered, 3 + 2: had the claimed event used up b's k2, the second one would have
  // been dropped as a duplicate.
  EXPECT_EQ(seen, 5);
}

TEST_F(PublishTest, ExactlyOnceStoreFailures) {
  count_everything();
  auto e = event_on("orders.new", publisher("a"));
  e.delivery_guarantee = DeliveryGuarantee::ExactlyOnce;
  e.idempotency_key = "k";
  // When the marker cannot be claimed the event is held back and the store's error reaches the
  // caller: delivering it unmarked would let a repeat through.
  kv->fail_cas = true;
  auto refused = run(bus->publish(e));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Runtime error: store down");
  EXPECT_EQ(seen, 0);
  kv->fail_cas = false;
  // Once the marker is in place the choice is the opposite one: a failed expiry is logged and the
  // event still goes out, with a marker that does not expire by itself.
  kv->fail_ttl = true;
  log::ScopedLogCapture capture;
  EXPECT_TRUE(run(bus->publish(e)));
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(capture.sink().count("Failed to set TTL for exactly-once key (key will not auto-expire)") == 1);
  EXPECT_TRUE(run(bus->publish(e)));  // the marker stayed: still a duplicate
  EXPECT_EQ(seen, 1);
}

TEST_F(PublishTest, MetricsCountPublishesDeliveriesAndErrors) {
  auto metrics = EventBusMetrics::create();
  // Replaces the fixture's bus, which was given no metrics, before anything subscribes: a
  // subscription belongs to the bus it was made on.
  bus = EventBus::make(nullptr, kv, {}, EventBusCollaborators{.metrics = metrics});
  count_everything();
  EXPECT_EQ(metrics->active_subscriptions.value(), 1.0);
  auto denied = event_on("orders.new", publisher("a"), {});
  EXPECT_FALSE(run(bus->publish(denied)));
  EXPECT_TRUE(run(bus->publish(event_on("orders.new", publisher("a")))));
  auto keyless = event_on("orders.new", publisher("a"));
  keyless.delivery_guarantee = DeliveryGuarantee::ExactlyOnce;
  // publish_system skips the permission checks, so this event gets as far as the exactly-once path
  // and fails there for want of a key.
  EXPECT_FALSE(run(bus->publish_system(keyless)));
  EXPECT_EQ(metrics->published.value(), 3.0);  // counted before the checks
  EXPECT_EQ(metrics->delivered.value(), 1.0);
  EXPECT_EQ(metrics->publish_errors.value(), 1.0);  // a refusal is not a path error
  // Two of the three publishes were timed: the delivered one and the one that failed on its path.
  // The refused one did not get that far.
  EXPECT_EQ(metrics->publish_latency_ms.snapshot().count, 2u);
}

class ModuleDeliveryTest : public message_bus::testing::BusFixture {
 protected:
  // The module registered again under the same id with other services and requirements.
  void reregister(const ModuleId& id, std::vector<std::string> provides, std::vector<std::string> needs) {
    // add_module rebuilds the id from the name alone, so pass an id that add_module made. The
    // handler on the message bus is left as it is: the tests go on using the one they served
    // before.
    ASSERT_TRUE(run(registry_->unregister_module(id)));
    add_module(id.name, std::move(provides), std::move(needs));
  }
};

TEST_F(ModuleDeliveryTest, AModuleSubscriberGetsTheEncodedEventOnItsBusTopic) {
  // The bus's own sender rules apply to the event's source.
  const auto source = add_module("pub", {}, {"sink"});
  const auto sink = add_module("sink", {"sink"}, {});
  auto handler = serve(sink);
  auto bus = EventBus::make(bus_, services::InMemoryKvStore::create());
  auto ctx = RequestContext::make(sink, {"eventbus.subscribe"}, "r");
  ASSERT_TRUE(run(bus->subscribe(ctx, "orders.*", EventHandler{EventHandler::Module{sink}})));
  auto [tx, rx] = bounded_channel<Event>(4);
  // The same module now holds two overlapping subscriptions, orders.* and orders.new. One event
  // reaches both: a match on the first does not use up the second.
  ASSERT_TRUE(run(bus->subscribe(ctx, "orders.new", EventHandler{std::move(tx)})));

  auto e = event_on("orders.new", source);
  e.correlation_id = "c-1";
  log::ScopedLogCapture capture;
  ASSERT_TRUE(run(bus->publish(e)));
  // A missed delivery prints the log as failures and returns, because seen()[0] below would read
  // past the end of an empty list.
  if (!handler->wait_for(1)) {
    for (const auto& e : capture.sink().events()) ADD_FAILURE() << e.message;
    return;
  }
  const auto got = handler->seen()[0];
  EXPECT_EQ(got.topic, "event.orders.new");
  EXPECT_EQ(got.sender, source);
  // The module receives the whole event encoded as the message payload, so topic, source,
  // correlation id and bytes all have to survive decoding.
  auto decoded = deserialize_event(*got.payload);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->topic, "orders.new");
  EXPECT_EQ(decoded->source, source);
  EXPECT_EQ(decoded->correlation_id, "c-1");
  EXPECT_EQ(*decoded->payload, *e.payload);
  EXPECT_EQ(run(rx.recv())->topic, "orders.new");  // the channel gets the record itself
}

TEST_F(ModuleDeliveryTest, EachPublishSeesTheCapabilityChangesMadeBeforeIt) {
  // The sender rules are decided from caches once warm; every change below must reach
  // the very next publish, allowed or refused alike.
  const auto source = add_module("pub", {}, {"sink"});
  const auto sink = add_module("sink", {"sink"}, {});
  auto handler = serve(sink);
  auto events = EventBus::make(bus_, services::InMemoryKvStore::create());
  auto ctx = RequestContext::make(sink, {"eventbus.subscribe"}, "r");
  ASSERT_TRUE(run(events->subscribe(ctx, "orders.*", EventHandler{EventHandler::Module{sink}})));
  struct Step {
    const char* change;
    std::function<void()> apply;
    bool delivered;
    const char* refusal;  // how the sender check's refusal is logged; null: allowed
  };
  constexpr const char* kViolation = "Capability violation";
  // Each step starts from the state the earlier ones left, so their order matters. The "same
  // again" steps publish with nothing changed, which is when a cached answer can be used, for a
  // refusal as well as for a delivery.
  const std::vector<Step> steps{
      {"first publish", [] {}, true, nullptr},
      {"same again", [] {}, true, nullptr},
      {"publisher re-registered without the requirement", [&] { reregister(source, {}, {}); }, false, kViolation},
      {"same again", [] {}, false, kViolation},
      {"publisher allowed again", [&] { reregister(source, {}, {"sink"}); }, true, nullptr},
      {"override dropped by name", [&] { bus_->invalidate_capability_cache("pub"); }, true, nullptr},
      {"subscriber re-registered under another service", [&] { reregister(sink, {"other"}, {}); }, false, kViolation},
      {"subscriber back", [&] { reregister(sink, {"sink"}, {}); }, true, nullptr},
      {"subscriber unregistered", [&] { ASSERT_TRUE(run(registry_->unregister_module(sink))); }, false,
       "Target module sink@1.0.0/i1 not registered"},
  };
  std::size_t delivered = 0;
  for (const auto& step : steps) {
    step.apply();
    const auto before = bus_->stats();
    log::ScopedLogCapture capture;
    // The publish succeeds in the refused steps too: a refused module shows in the log and the
    // statistics, not in the result.
    ASSERT_TRUE(run(events->publish(event_on("orders.new", source)))) << step.change;
    const auto after = bus_->stats();
    if (step.delivered) ++delivered;
    EXPECT_EQ(capture.sink().count("Failed to deliver event to module"), step.delivered ? 0u : 1u) << step.change;
    // One check is counted for a publish whether or not a cached answer was used.
    EXPECT_EQ(after.capability_checks - before.capability_checks, 1u) << step.change;
    EXPECT_EQ(after.capability_denials - before.capability_denials, step.refusal ? 1u : 0u) << step.change;
    const auto logged = capture.sink().events();
    const auto prefix = std::string_view(step.refusal ? step.refusal : kViolation);
    const auto refusals = std::count_if(logged.begin(), logged.end(),
                                        [&](const auto& e) { return e.message.starts_with(prefix); });
    EXPECT_EQ(refusals, step.refusal ? 1 : 0) << step.change;
  }
  ASSERT_TRUE(handler->wait_for(delivered));
  // Five of the nine steps deliver; a sixth event here would mean that a refused step got through.
  EXPECT_EQ(handler->seen().size(), delivered);
}

TEST_F(ModuleDeliveryTest, AFanOutsKeptAdmissionsFollowEveryCapabilityChange) {
  // With the capability checks' debug lines off, a publish reuses the admissions the last
  // one to its topic recorded: every change below must still reach the very next publish,
  // for each subscriber on its own.
  const auto source = add_module("pub", {}, {"sink.a", "sink.b"});
  auto events = EventBus::make(bus_, services::InMemoryKvStore::create());
  std::map<std::string, ModuleId> sinks;
  std::map<std::string, std::shared_ptr<message_bus::testing::TestHandler>> handlers;
  for (const std::string name : {"a", "b", "c"}) {
    sinks.emplace(name, add_module(name, {"sink." + name}, {}));
    handlers.emplace(name, serve(sinks.at(name)));
    auto ctx = RequestContext::make(sinks.at(name), {"eventbus.subscribe"}, "r");
    ASSERT_TRUE(run(events->subscribe(ctx, "orders.*", EventHandler{EventHandler::Module{sinks.at(name)}})));
  }
  struct Step {
    const char* change;
    std::function<void()> apply;
    std::string reached;  // the subscribers this publish reaches
  };
  // Once pub requires sink.b alone, c is reached as soon as it provides that service too, and it
  // still is after b is unregistered. The final sink.* covers a's sink.a and c's sink.b, while b
  // stays out because it is no longer registered.
  const std::vector<Step> steps{
      {"first publish", [] {}, "ab"},
      {"same again", [] {}, "ab"},
      {"a third time", [] {}, "ab"},
      {"b now provides another service", [&] { reregister(sinks.at("b"), {"sink.other"}, {}); }, "a"},
      {"same again", [] {}, "a"},
      {"b back", [&] { reregister(sinks.at("b"), {"sink.b"}, {}); }, "ab"},
      {"publisher now requires b only", [&] { reregister(source, {}, {"sink.b"}); }, "b"},
      {"same again", [] {}, "b"},
      {"c now provides b's service", [&] { reregister(sinks.at("c"), {"sink.b"}, {}); }, "bc"},
      {"same again", [] {}, "bc"},
      {"b unregistered", [&] { ASSERT_TRUE(run(registry_->unregister_module(sinks.at("b")))); }, "c"},
      {"same again", [] {}, "c"},
      {"override dropped by name", [&] { bus_->invalidate_capability_cache("pub"); }, "c"},
      {"publisher requires every sink", [&] { reregister(source, {}, {"sink.*"}); }, "ac"},
  };
  std::map<std::string, std::size_t> expected;
  for (const auto& step : steps) {
    step.apply();
    const auto before = bus_->stats();
    // The Info filter shuts off the debug lines, which is the condition for admissions to be
    // reused.
    log::ScopedLogCapture capture{log::Filter(log::LevelFilter::Info)};
    ASSERT_TRUE(run(events->publish(event_on("orders.new", source)))) << step.change;
    const auto after = bus_->stats();
    // Three modules stay subscribed throughout, even while unregistered, so "ab" means one refusal
    // and "c" means two.
    const auto refused = 3 - step.reached.size();
    EXPECT_EQ(capture.sink().count("Failed to deliver event to module"), refused) << step.change;
    // A reused admission still counts as a check, one for each of the three subscribers.
    EXPECT_EQ(after.capability_checks - before.capability_checks, 3u) << step.change;
    EXPECT_EQ(after.capability_denials - before.capability_denials, refused) << step.change;
    for (const auto& [name, handler] : handlers) {
      // A name not yet in the map starts at zero, so c, refused at first, is asked to wait for
      // nothing. Waiting inside the step makes sure its deliveries have arrived before the next
      // step changes the registry.
      if (step.reached.find(name) != std::string::npos) ++expected[name];
      ASSERT_TRUE(handler->wait_for(expected[name])) << step.change << ": " << name;
    }
  }
  // Over the fourteen steps a is reached 7 times, b 8 and c 6; a larger count would be an event
  // that passed while its module was refused.
  for (const auto& [name, handler] : handlers) EXPECT_EQ(handler->seen().size(), expected[name]) << name;
}

TEST_F(ModuleDeliveryTest, AFanOutCountsEachDeliveryOnTheShardOfItsModule) {
  // Modules are handed their events straight from the publish; each must still be counted
  // on the shard its name and version fall on, as a queued message would be.
  std::vector<std::string> sinks;
  for (int i = 0; i < 12; ++i) sinks.push_back(fmt::format("sink{}", i));
  const auto source = add_module("pub", {}, {"sink.*"});
  auto events = EventBus::make(bus_, services::InMemoryKvStore::create());
  std::array<std::uint64_t, message_bus::kShardCount> expected{};
  std::vector<std::shared_ptr<message_bus::testing::TestHandler>> handlers;
  for (const auto& name : sinks) {
    const auto sink = add_module(name, {"sink." + name}, {});
    handlers.push_back(serve(sink));
    auto ctx = RequestContext::make(sink, {"eventbus.subscribe"}, "r");
    ASSERT_TRUE(run(events->subscribe(ctx, "orders.*", EventHandler{EventHandler::Module{sink}})));
    // Two for the two publishes below, added and not set because several sinks may fall on the
    // same shard. Over all shards this comes to 24.
    expected[message_bus::shard_index(MessageTarget::module(sink), message_bus::kShardCount)] += 2;
  }
  ASSERT_TRUE(run(events->publish(event_on("orders.new", source))));
  ASSERT_TRUE(run(events->publish(event_on("orders.old", source))));
  for (const auto& handler : handlers) {
    ASSERT_TRUE(handler->wait_for(2));
    const auto seen = handler->seen();
    EXPECT_EQ(seen[0].topic, "event.orders.new");  // in publish order
    EXPECT_EQ(seen[1].topic, "event.orders.old");
  }
  // Shards that no sink falls on are compared too, with zero expected, so a delivery counted on
  // the wrong shard shows up.
  for (std::size_t shard = 0; shard < message_bus::kShardCount; ++shard) {
    EXPECT_EQ(bus_->queue().shard_stats()[shard]->delivered.load(), expected[shard]) << shard;
  }
}

TEST_F(ModuleDeliveryTest, AFullModuleHoldsLaterEventsInOrderAndAClosedOneIsMarkedGone) {
  // Events handed straight to a module's handler channel: once it is full the rest wait in
  // the module's lane, and while the lane drains nothing may overtake it, even when the
  // channel has room again.
  const auto source = add_module("pub", {}, {"sink"});
  const auto sink = add_module("sink", {"sink"}, {});
  // Registered as a bare channel with room for two instead of through serve, so nothing takes
  // events out until the test does.
  auto [tx, rx] = bounded_channel<message_bus::HandlerEnvelope>(2);
  ASSERT_TRUE(run(bus_->register_handler(sink, std::move(tx))).has_value());
  auto events = EventBus::make(bus_, services::InMemoryKvStore::create());
  auto ctx = RequestContext::make(sink, {"eventbus.subscribe"}, "r");
  ASSERT_TRUE(run(events->subscribe(ctx, "orders.*", EventHandler{EventHandler::Module{sink}})));
  const auto publish = [&](int i) { ASSERT_TRUE(run(events->publish(event_on(fmt::format("orders.n{}", i), source)))); };
  for (int i = 0; i < 3; ++i) publish(i);
  EXPECT_EQ(rx.size(), 2u);  // the third waits in the lane
  const auto next_topic = [](message_bus::HandlerReceiver from) -> boost::asio::awaitable<std::string> {
    auto got = co_await from.recv();
    co_return got ? got->message.topic : std::string("(closed)");
  };
  // Takes one (making room) and publishes in the same step, before the lane's drain can
  // move on into that room.
  const auto take_then_publish = [](message_bus::HandlerReceiver from, std::shared_ptr<EventBus> bus,
                                    Event e) -> boost::asio::awaitable<std::string> {
    // Taking n0 leaves one free place while n2 is still in the lane. If n3 went straight into that
    // place it would arrive ahead of n2, which is the overtaking this test looks for.
    auto got = from.try_recv();
    auto published = bus->publish(std::move(e));
    (void)co_await std::move(published);
    co_return got ? got->message.topic : std::string("(none)");
  };
  std::vector<std::string> topics;
  topics.push_back(run(take_then_publish(rx, events, event_on("orders.n3", source))));
  for (int i = 4; i < 6; ++i) publish(i);
  while (topics.size() < 6) topics.push_back(run(next_topic(rx)));
  const std::vector<std::string> expected{"event.orders.n0", "event.orders.n1", "event.orders.n2",
                                          "event.orders.n3", "event.orders.n4", "event.orders.n5"};
  EXPECT_EQ(topics, expected);

  { auto gone = std::move(rx); }
  log::ScopedLogCapture capture;
  // With its receiver gone the channel is closed. The publish still succeeds, the failed send goes
  // to the log, and the bus drops the handler, so has_local_handler turns false.
  ASSERT_TRUE(run(events->publish(event_on("orders.late", source))));
  EXPECT_EQ(capture.sink().count("Failed to send to handler sink@1.0.0/i1: sending on a closed channel"), 1u);
  EXPECT_FALSE(bus_->has_local_handler(sink));
}

TEST_F(ModuleDeliveryTest, AnUnreachableModuleFailsItsOwnDeliveryOnly) {
  const auto source = add_module("pub", {}, {});
  auto bus = EventBus::make(bus_, services::InMemoryKvStore::create());
  // Not registered, yet it can subscribe with a context that holds the capability; the missing
  // module comes to light at delivery.
  const ModuleId gone{"gone", "1.0.0", "i1"};
  auto ctx = RequestContext::make(gone, {"eventbus.subscribe"}, "r");
  ASSERT_TRUE(run(bus->subscribe(ctx, "orders.*", EventHandler{EventHandler::Module{gone}})));
  std::atomic<int> calls{0};
  auto counter = std::make_shared<const std::function<void(const Event&)>>([&calls](const Event&) { ++calls; });
  // Uses the same pattern as the unreachable module, so both match the one event, and the callback
  // must run although the other delivery fails.
  ASSERT_TRUE(run(bus->subscribe(ctx, "orders.*", EventHandler{counter})));
  log::ScopedLogCapture capture;
  EXPECT_TRUE(run(bus->publish(event_on("orders.new", source))));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(capture.sink().count("Failed to deliver event to module"), 1u);
}

}  // namespace
}  // namespace kyr::core

namespace kyr::core {
namespace {

TEST_F(ModuleDeliveryTest, AModuleHearsAnEndpointRemovedWhenItsOwnerIsUnloaded) {
  // The host is no registered module: its events reach a module subscriber anyway, and
  // the module's own rules (requires nothing) do not matter for them.
  const auto watcher = add_module("watcher", {"watch"}, {});
  const auto owner = add_module("owner", {"own"}, {});
  auto handler = serve(watcher);
  std::shared_ptr<EventBus> events = EventBus::make(bus_, services::InMemoryKvStore::create());
  // Can publish and subscribe but lacks rbac.admin, which a sys topic takes on both sides.
  auto plain = RequestContext::make(watcher, {"eventbus.subscribe", "eventbus.publish"}, "r");
  for (const auto* pattern : {"sys.*", "sys.endpoints.removed", "*"}) {
    EXPECT_FALSE(run(events->subscribe(plain, pattern, EventHandler{EventHandler::Module{watcher}}))) << pattern;
  }
  auto forged = event_on("sys.endpoints.removed", watcher);
  forged.context = std::make_shared<const RequestContext>(plain);
  auto refused = run(events->publish(forged));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Topic 'sys.endpoints.removed' requires rbac.admin capability");

  auto admin = RequestContext::make(watcher, {"eventbus.subscribe", "rbac.admin"}, "r");
  ASSERT_TRUE(run(events->subscribe(admin, "sys.endpoints.removed", EventHandler{EventHandler::Module{watcher}})));
  // Installed before the cleanup below, because the removal reaches the event bus through this
  // hook.
  bus_->endpoint_registry()->set_event_hook(endpoint_event_hook(events, runtime_.executor()));
  bus_->endpoint_registry()->insert(message_bus::testing::endpoint_record("ep-1", owner));
  // The event is published between this reading and the one taken after delivery, so its payload
  // has to match for one of the seconds in that range: if the clock goes from 100 to 101
  // meanwhile, both are tried.
  const auto before = endpoints::system_event_seconds(std::chrono::system_clock::now());
  EXPECT_EQ(*run(bus_->cleanup_module_endpoints(owner)), 1u);
  ASSERT_TRUE(handler->wait_for(1));
  const auto after = endpoints::system_event_seconds(std::chrono::system_clock::now());
  const auto got = handler->seen()[0];
  EXPECT_EQ(got.topic, "event.sys.endpoints.removed");
  // The sender is the host's own identity, which was not registered as a module here; the zero
  // denials below show that the module rules were not held against it.
  EXPECT_EQ(got.sender, system_event_source());
  auto decoded = deserialize_event(*got.payload);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->source, system_event_source());
  // The payload, byte for byte, is the removal written at the second it was published.
  bool matched = false;
  for (auto s = before; s <= after && !matched; ++s) {
    matched = *decoded->payload == *endpoints::encode_endpoint_removed(s, "ep-1", "owner_unloaded");
  }
  EXPECT_TRUE(matched);
  EXPECT_EQ(bus_->stats().capability_denials, 0u);

  // The hook stays installed after the test lets go of the bus. Cleanup must still remove the
  // endpoint and report 1 when there is no bus to publish to.
  events.reset();
  bus_->endpoint_registry()->insert(message_bus::testing::endpoint_record("ep-2", owner));
  EXPECT_EQ(*run(bus_->cleanup_module_endpoints(owner)), 1u);  // the bus is gone: nothing published
}

}  // namespace
}  // namespace kyr::core
