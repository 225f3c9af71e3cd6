// Events another node publishes to this one: handed to this node's subscribers, never
// sent on to the other nodes the registry lists.
#include "core/events/peer_publication.hpp"

#include <gtest/gtest.h>

#include "core/events/event_codec.hpp"
#include "mesh_fakes.hpp"
#include "support/registry_double.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core {
namespace {

// Feeds the handler for events arriving from a peer node with raw envelopes and checks where they
// end up. The fixture builds a bus whose registry and transport are doubles, so a send to another
// node would show in the transport's record. The one test passes a valid envelope, a garbage one
// and, once it has released the bus, an empty one through the same handler.
class PeerPublicationTest : public testing::RuntimeFixture {
 protected:
  std::shared_ptr<testing::RegistryDouble> registry_ = std::make_shared<testing::RegistryDouble>();
  std::shared_ptr<testing::FakeTransport> transport_ = std::make_shared<testing::FakeTransport>();

  std::shared_ptr<EventBus> make_bus() {
    EventBusCollaborators c;
    c.node_id = "node-a";
    c.registry = registry_;
    c.router = std::make_shared<testing::FakeRouter>(transport_);
    return EventBus::make(nullptr, nullptr, {}, c);
  }
};

TEST_F(PeerPublicationTest, DeliversLocallyOnlyAndRefusesWhatDoesNotDecode) {
  auto bus = make_bus();
  // The registry also names a subscriber on a third node: a peer's event must not go there.
  SubscriptionMetadata elsewhere;
  elsewhere.id = Uuid::new_v4().as_bytes();
  elsewhere.module_id = ModuleId{"remote", "1.0.0", ""};
  elsewhere.topic_pattern = "orders.created";
  elsewhere.node_id = "node-c";
  registry_->event_subscribers_are(std::vector{elsewhere});
  const ModuleId me{"m", "1.0.0", "i1"};
  auto context = RequestContext::make(me, {"eventbus.subscribe"}, "r");
  auto [tx, rx] = bounded_channel<Event>(4);
  ASSERT_TRUE(run(bus->subscribe(context, "orders.created", EventHandler{std::move(tx)})).has_value());

  Event event;
  event.topic = "orders.created";
  event.source = ModuleId{"peer", "1.0.0", "p1"};
  event.timestamp = std::chrono::system_clock::now();
  event.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{7});
  auto envelope = serialize_event(event);
  ASSERT_TRUE(envelope.has_value());

  auto handler = peer_publication_handler(bus);
  auto outcome = run((*handler)(std::make_shared<const std::vector<std::uint8_t>>(std::move(*envelope)), "node-b"));
  EXPECT_TRUE(outcome.success);
  // Read without waiting: the event has to be in the channel by the time the handler reports
  // success.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, "orders.created");
  EXPECT_TRUE(transport_->sent().empty());

  // Bytes that fail to decode come back as a failed outcome with an error set.
  auto garbage =
      run((*handler)(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3}), "node-b"));
  EXPECT_FALSE(garbage.success);
  EXPECT_TRUE(garbage.error.has_value());

  // The handler outlives the test's own reference to the bus, so a late call must still return a
  // failed outcome.
  bus.reset();
  EXPECT_FALSE(run((*handler)(std::make_shared<const std::vector<std::uint8_t>>(), "node-b")).success);
}

}  // namespace
}  // namespace kyr::core
