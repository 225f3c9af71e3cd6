// Cross-node subscriptions: the registry mirror of subscribe/unsubscribe/list, the cached
// subscriber lookup, and delivery to other nodes through the router's transport.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "core/events/event_bus.hpp"
#include "core/log/log_capture.hpp"
#include "mesh_fakes.hpp"
#include "support/registry_double.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core {
namespace {

using testing::FakeEventLog;
using testing::FakeRouter;
using testing::FakeTransport;
using testing::NodeAnswer;
using testing::RegistryDouble;

const ModuleId kCaller{"m", "1.0.0", "i1"};
const std::vector<std::string> kCaps = {"eventbus.subscribe", "eventbus.unsubscribe", "eventbus.list"};

RequestContext caller(std::vector<std::string> caps = kCaps) { return RequestContext::make(kCaller, std::move(caps), "r"); }

SubscriptionMetadata on_node(std::string node, std::string pattern = "orders.created") {
  SubscriptionMetadata s;
  s.id = Uuid::new_v4().as_bytes();
  s.module_id = ModuleId{"remote", "1.0.0", ""};
  s.topic_pattern = std::move(pattern);
  s.node_id = std::move(node);
  return s;
}

Event event_on(std::string topic, DeliveryGuarantee g = DeliveryGuarantee::AtMostOnce) {
  Event e;
  e.topic = std::move(topic);
  e.source = kCaller;
  e.timestamp = std::chrono::system_clock::now();
  e.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  e.delivery_guarantee = g;
  return e;
}

EventHandler channel_handler(BoundedSender<Event> tx) { return EventHandler{std::move(tx)}; }

class CrossNodeTest : public testing::RuntimeFixture {
 protected:
  std::shared_ptr<RegistryDouble> registry = std::make_shared<RegistryDouble>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeEventLog> event_log = std::make_shared<FakeEventLog>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  EventBusCollaborators all(std::optional<std::string> node = "node-a") {
    EventBusCollaborators c;
    c.node_id = std::move(node);
    c.registry = registry;
    c.router = std::make_shared<FakeRouter>(transport);
    c.event_log = event_log;
    c.clock = clock;
    return c;
  }

  std::shared_ptr<EventBus> bus = EventBus::make(nullptr, nullptr, {}, all());

  Result<EventBus::SubscriberList> find(const std::string& topic) {
    return run(bus->find_cross_node_subscribers(topic));
  }
  Result<void> deliver(std::vector<SubscriptionMetadata> subs, Event e = event_on("orders.created"),
                       std::optional<EventLogId> id = std::nullopt) {
    return run(bus->deliver_remote(id, std::make_shared<const Event>(std::move(e)), std::move(subs)));
  }
};

TEST_F(CrossNodeTest, CollaboratorsAreFixedWhenTheBusIsMade) {
  EXPECT_EQ(bus->node_id(), "node-a");
  EXPECT_EQ(bus->registry(), registry);
  EXPECT_EQ(bus->event_log(), event_log);
  EXPECT_NE(bus->router(), nullptr);
  auto plain = EventBus::make(nullptr, nullptr);
  EXPECT_FALSE(plain->node_id());
  EXPECT_EQ(plain->registry(), nullptr);
  EXPECT_EQ(plain->router(), nullptr);
  EXPECT_EQ(plain->metrics(), nullptr);
  EXPECT_EQ(plain->event_log(), nullptr);
}

TEST_F(CrossNodeTest, SubscriptionsAreMirroredIntoTheRegistry) {
  log::ScopedLogCapture capture;
  const auto c = caller();
  auto id = run(bus->subscribe(c, "orders.*", EventHandler{EventHandler::Module{kCaller}}));
  ASSERT_TRUE(id.has_value());
  auto registered = run(registry->inner->list_event_subscriptions());
  ASSERT_TRUE(registered.has_value());
  ASSERT_EQ(registered->size(), 1u);
  EXPECT_EQ(registered->front().second, "orders.*");

  // With a registry, listing answers from it, with the registry's ids; another module's
  // subscription is shown to an administrator only.
  ASSERT_TRUE(run(registry->inner->register_event_subscription(ModuleId{"other", "1.0.0", "i1"}, "billing.*")));
  auto listed = run(bus->list_subscriptions(c));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().first.value, registered->front().first);
  EXPECT_EQ(listed->front().second, "orders.*");
  auto admin_list = run(bus->list_subscriptions(caller({"eventbus.list", "rbac.admin"})));
  ASSERT_TRUE(admin_list.has_value());
  EXPECT_EQ(admin_list->size(), 2u);
  EXPECT_EQ(capture.sink().count("Listed subscriptions from distributed registry"), 2u);

  ASSERT_TRUE(run(bus->unsubscribe(c, *id)).has_value());
  EXPECT_EQ(run(registry->inner->list_event_subscriptions())->size(), 1u);  // the other module's
  ASSERT_TRUE(capture.ok());
  const auto info = capture.sink().find("Subscription registered in distributed registry for cross-node routing");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->field("local_sub_id")->text(), id->to_string());
  EXPECT_EQ(info->field("registry_sub_id")->text(), registered->front().first.to_string());
  EXPECT_EQ(capture.sink().count("Unregistered from distributed registry"), 1u);
}

TEST_F(CrossNodeTest, RegistryFailuresLeaveTheLocalSubscriptionStanding) {
  log::ScopedLogCapture capture;
  const auto c = caller();
  registry->fail_event_subscriptions_with(CoreError::registry("leader unavailable"));
  auto [tx, rx] = bounded_channel<Event>(4);
  auto id = run(bus->subscribe(c, "orders.created", channel_handler(std::move(tx))));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(capture.sink().count(
                "Failed to register subscription in distributed registry (local subscription still active)"),
            1u);
  // The lookup fails too: the event still reaches this node's subscriber.
  ASSERT_TRUE(run(bus->publish_internal(event_on("orders.created"))).has_value());
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_EQ(capture.sink().count("Failed to query registry for cross-node subscribers"), 1u);
  // Listing passes the registry's error on unchanged.
  auto listed = run(bus->list_subscriptions(c));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().to_string(), CoreError::registry("leader unavailable").to_string());
  // Never registered, so unsubscribe does not ask the registry.
  ASSERT_TRUE(run(bus->unsubscribe(c, *id)).has_value());
  EXPECT_EQ(registry->unregister_event_subscription_calls.load(), 0);
  EXPECT_EQ(capture.sink().count("No registry subscription ID stored - was not registered in distributed registry"),
            1u);

  // Registered, then the registry refuses the removal: the local unsubscribe stands.
  registry->fail_event_subscriptions_with(std::nullopt);
  auto second = run(bus->subscribe(c, "orders.created", EventHandler{EventHandler::Module{kCaller}}));
  ASSERT_TRUE(second.has_value());
  registry->fail_event_subscriptions_with(CoreError::registry("leader unavailable"));
  EXPECT_TRUE(run(bus->unsubscribe(c, *second)).has_value());
  EXPECT_EQ(capture.sink().count("Failed to unregister from distributed registry (local unsubscribe still succeeded)"),
            1u);
  ASSERT_TRUE(capture.ok());
}

TEST_F(CrossNodeTest, SubscriberLookupsAreCachedPerTopicForTenSeconds) {
  registry->event_subscribers_are(std::vector{on_node("node-b")});
  ASSERT_TRUE(find("orders.created").has_value());
  clock->advance(std::chrono::seconds(5));
  auto second = find("orders.created");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->size(), 1u);
  EXPECT_EQ(registry->find_event_subscribers_calls.load(), 1);
  ASSERT_TRUE(find("orders.cancelled").has_value());  // another topic, another entry
  EXPECT_EQ(registry->find_event_subscribers_calls.load(), 2);

  // 11 s after the first query the entry is stale: queried again and refreshed.
  registry->event_subscribers_are(std::vector{on_node("node-b"), on_node("node-c")});
  clock->advance(std::chrono::seconds(6));
  auto third = find("orders.created");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ((*third)->size(), 2u);
  EXPECT_EQ(registry->find_event_subscribers_calls.load(), 3);
  EXPECT_EQ((*find("orders.created"))->size(), 2u);
  EXPECT_EQ(registry->find_event_subscribers_calls.load(), 3);

  // A failed query is passed up and leaves the stale entry as it was.
  clock->advance(std::chrono::seconds(11));
  registry->fail_event_subscriptions_with(CoreError::registry("gone"));
  auto failed = find("orders.created");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), CoreError::registry("gone").to_string());

  // A bus without a registry has nothing to look in.
  auto plain = EventBus::make(nullptr, nullptr);
  auto none = run(plain->find_cross_node_subscribers("orders.created"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), CoreError::runtime("Registry not configured for cross-node events").to_string());
}

TEST_F(CrossNodeTest, TheCacheHoldsABoundedNumberOfTopics) {
  registry->event_subscribers_are(std::vector{on_node("node-b")});
  for (std::size_t i = 0; i < kMaxCachedTopics; ++i) ASSERT_TRUE(find(fmt::format("t.{}", i)).has_value());
  const int filled = registry->find_event_subscribers_calls.load();
  // Full of fresh entries: a new topic is answered but not kept.
  ASSERT_TRUE(find("fresh.topic").has_value());
  ASSERT_TRUE(find("fresh.topic").has_value());
  EXPECT_EQ(registry->find_event_subscribers_calls.load(), filled + 2);
  ASSERT_TRUE(find("t.0").has_value());
  EXPECT_EQ(registry->find_event_subscribers_calls.load(), filled + 2);
  // Once they are stale they make room.
  clock->advance(std::chrono::seconds(11));
  ASSERT_TRUE(find("late.topic").has_value());
  ASSERT_TRUE(find("late.topic").has_value());
  EXPECT_EQ(registry->find_event_subscribers_calls.load(), filled + 3);
  // A topic past the length bound is answered every time, never kept.
  const std::string long_topic(kMaxCachedTopicBytes + 1, 'x');
  ASSERT_TRUE(find(long_topic).has_value());
  ASSERT_TRUE(find(long_topic).has_value());
  EXPECT_EQ(registry->find_event_subscribers_calls.load(), filled + 5);
  const std::string longest(kMaxCachedTopicBytes, 'y');
  ASSERT_TRUE(find(longest).has_value());
  ASSERT_TRUE(find(longest).has_value());
  EXPECT_EQ(registry->find_event_subscribers_calls.load(), filled + 6);
}

TEST_F(CrossNodeTest, OneMessagePerRemoteNodeEachWithItsOwnCorrelationId) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(deliver({on_node("node-b"), on_node("node-a"), on_node("node-c"), on_node("node-b"), on_node("node-b")})
                  .has_value());
  const auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 2u);
  std::set<std::string> nodes{sent[0].node, sent[1].node};
  EXPECT_EQ(nodes, (std::set<std::string>{"node-b", "node-c"}));
  EXPECT_NE(sent[0].correlation_id, sent[1].correlation_id);
  EXPECT_EQ(sent[0].correlation_id.size(), 36u);
  EXPECT_EQ(sent[0].payload, sent[1].payload);  // one encoding shared by every node
  ASSERT_TRUE(capture.ok());
  std::map<std::string, std::uint64_t> counts;
  for (const auto& e : capture.sink().events()) {
    if (e.message == "Sending event to remote node (parallel)") {
      counts[std::string(e.field("target_node")->text())] = *e.field("subscribers")->as_uint();
    }
  }
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"node-b", 3}, {"node-c", 1}}));
  const auto done = capture.sink().find("Parallel remote delivery complete");
  ASSERT_TRUE(done);
  EXPECT_EQ(*done->field("success")->as_uint(), 2u);
}

// Each way a node can answer, and what remote delivery makes of it; none fails the call.
TEST_F(CrossNodeTest, EachNodeAnswerIsLoggedAndAbsorbed) {
  struct Case {
    NodeAnswer answer;
    std::string_view line;
  };
  const Case cases[] = {
      {NodeAnswer::Confirm, "Event successfully delivered to remote node"},
      {NodeAnswer::ReportFailure, "Remote node reported delivery failure"},
      {NodeAnswer::OtherKind, "Unexpected response type from remote node"},
      {NodeAnswer::TransportError, "Failed to send event to remote node"},
      {NodeAnswer::Hang, "Remote delivery timed out after 100ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    log::ScopedLogCapture capture;
    transport->answer("node-b", c.answer);
    EXPECT_TRUE(deliver({on_node("node-b")}).has_value());
    ASSERT_TRUE(capture.ok());
    EXPECT_EQ(capture.sink().count(c.line), 1u);
    const auto done = capture.sink().find("Parallel remote delivery complete");
    ASSERT_TRUE(done);
    EXPECT_EQ(*done->field("success")->as_uint(), c.answer == NodeAnswer::Confirm ? 1u : 0u);
  }
}

TEST_F(CrossNodeTest, AHungNodeCostsOneLimitAndDelaysNoOther) {
  transport->answer("node-b", NodeAnswer::Hang);
  log::ScopedLogCapture capture;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(deliver({on_node("node-b"), on_node("node-c")}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // not the hour it asks for
  ASSERT_TRUE(capture.ok());
  const auto ok = capture.sink().find("Event successfully delivered to remote node");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->field("target_node")->text(), "node-c");
  const auto late = capture.sink().find("Remote delivery timed out after 100ms");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->field("target_node")->text(), "node-b");
}

TEST_F(CrossNodeTest, NothingIsSentWithoutANodeIdARouterOrARemoteNode) {
  struct Case {
    std::string name;
    EventBusCollaborators collaborators;
    std::string line;
  };
  auto no_router = all();
  no_router.router = nullptr;
  auto routerless_transport = all();
  routerless_transport.router = std::make_shared<FakeRouter>(nullptr);
  Case cases[] = {
      {"no node id", all(std::nullopt), "Single-node mode: skipping remote delivery"},
      {"no router", no_router, "No router available for cross-node event delivery"},
      {"router without transport", routerless_transport, "No router available for cross-node event delivery"},
      {"all local", all("node-b"), "No remote subscribers for event: orders.created"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus = EventBus::make(nullptr, nullptr, {}, std::move(c.collaborators));
    log::ScopedLogCapture capture;
    EXPECT_TRUE(deliver({on_node("node-b"), on_node("node-b")}).has_value());
    ASSERT_TRUE(capture.ok());
    EXPECT_EQ(capture.sink().count(c.line), 1u);
  }
  EXPECT_TRUE(transport->sent().empty());
}

TEST_F(CrossNodeTest, AnEventThatCannotBeEncodedReachesNoNode) {
  auto e = event_on("orders.created");
  e.timestamp = std::chrono::system_clock::time_point{} - std::chrono::seconds(1);
  auto r = deliver({on_node("node-b")}, std::move(e));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("Runtime error: Failed to serialize event: Invalid timestamp"))
      << r.error().to_string();
  EXPECT_TRUE(transport->sent().empty());
}

TEST_F(CrossNodeTest, OutcomesOfALoggedAtLeastOnceEventGoToTheLog) {
  transport->answer("node-c", NodeAnswer::ReportFailure);
  const auto subs = std::vector{on_node("node-b"), on_node("node-c")};
  ASSERT_TRUE(deliver(subs, event_on("orders.created", DeliveryGuarantee::AtLeastOnce), EventLogId{42}).has_value());
  auto calls = event_log->calls();
  EXPECT_EQ(calls.delivered, (std::vector<std::pair<std::uint64_t, std::string>>{{42, "node-b"}}));
  EXPECT_EQ(calls.added, (std::vector<std::pair<std::uint64_t, std::string>>{{42, "node-c"}}));

  // Other guarantees, or no id: nothing is recorded.
  ASSERT_TRUE(deliver(subs, event_on("orders.created"), EventLogId{43}).has_value());
  ASSERT_TRUE(deliver(subs, event_on("orders.created", DeliveryGuarantee::AtLeastOnce)).has_value());
  EXPECT_EQ(event_log->calls().delivered.size(), 1u);
  EXPECT_EQ(event_log->calls().added.size(), 1u);

  // A log without a pending queue only hears of successes.
  auto plain_log = std::make_shared<FakeEventLog>(false);
  auto c = all();
  c.event_log = plain_log;
  bus = EventBus::make(nullptr, nullptr, {}, std::move(c));
  ASSERT_TRUE(deliver(subs, event_on("orders.created", DeliveryGuarantee::AtLeastOnce), EventLogId{44}).has_value());
  EXPECT_EQ(plain_log->calls().delivered.size(), 1u);
  EXPECT_TRUE(plain_log->calls().added.empty());
}

TEST_F(CrossNodeTest, PublishHandsOtherNodesToRemoteDelivery) {
  log::ScopedLogCapture capture;
  registry->event_subscribers_are(std::vector{on_node("node-a"), on_node("node-b"), on_node("node-b")});
  auto [tx, rx] = bounded_channel<Event>(4);
  ASSERT_TRUE(run(bus->subscribe(caller(), "orders.created", channel_handler(std::move(tx)))).has_value());
  ASSERT_TRUE(run(bus->publish_internal(event_on("orders.created"))).has_value());
  EXPECT_TRUE(rx.try_recv().has_value());
  // An at-most-once event is sent once and never again: the log is not asked to keep it.
  EXPECT_TRUE(event_log->events.empty());
  ASSERT_EQ(transport->sent().size(), 1u);
  EXPECT_EQ(transport->sent().front().node, "node-b");
  ASSERT_TRUE(capture.ok());
  const auto breakdown = capture.sink().find("Event subscriber breakdown");
  ASSERT_TRUE(breakdown);
  EXPECT_EQ(*breakdown->field("local_direct")->as_uint(), 1u);
  EXPECT_EQ(*breakdown->field("local_from_registry")->as_uint(), 1u);
  EXPECT_EQ(*breakdown->field("remote")->as_uint(), 2u);
  EXPECT_EQ(capture.sink().count("Skipping 1 registry-based local subscribers (already delivered via matching_subs)"),
            1u);
  EXPECT_EQ(capture.sink().count("Delivering event orders.created to 2 remote subscribers across 1 nodes"), 1u);
  EXPECT_EQ(capture.sink().count("Event persisted to EventLog (warm storage)"), 0u);

  // Remote subscribers only, and a log that cannot store: the event still goes out.
  event_log->fail_append = true;
  ASSERT_TRUE(run(bus->publish_internal(event_on("billing.paid", DeliveryGuarantee::ExactlyOnce))).has_value());
  EXPECT_EQ(transport->sent().size(), 2u);
  EXPECT_EQ(capture.sink().count("Failed to persist event to EventLog - continuing with in-memory delivery"), 1u);
}

// Without the log id a failed node was never sent the event again.
TEST_F(CrossNodeTest, AtLeastOnceStoresTheEventAndMakesFailedNodesPending) {
  registry->event_subscribers_are(std::vector{on_node("node-b"), on_node("node-c")});
  transport->answer("node-b", NodeAnswer::TransportError);
  log::ScopedLogCapture capture;
  ASSERT_TRUE(run(bus->publish_at_least_once(event_on("orders.created", DeliveryGuarantee::AtLeastOnce))).has_value());
  EXPECT_EQ(transport->sent().size(), 2u);
  ASSERT_EQ(event_log->events.size(), 1u);
  const auto id = event_log->events.begin()->first;
  EXPECT_EQ(event_log->calls().added, (std::vector<std::pair<std::uint64_t, std::string>>{{id, "node-b"}}));
  EXPECT_EQ(event_log->calls().delivered, (std::vector<std::pair<std::uint64_t, std::string>>{{id, "node-c"}}));
  ASSERT_TRUE(capture.ok());
  EXPECT_EQ(capture.sink().count("Found 2 cross-node subscribers for AtLeastOnce (cached)"), 1u);
  EXPECT_EQ(capture.sink().count("Delivering AtLeastOnce event orders.created to 2 remote subscribers across 2 nodes"),
            1u);
}

}  // namespace
}  // namespace kyr::core
