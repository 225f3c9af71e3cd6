// Events between three buses over real transports on loopback, every link through a proxy:
// a node cut off gets its at-least-once event after the heal, and an exactly-once event
// whose confirmation is held back is resent and still taken once.
#include <gtest/gtest.h>

#include <thread>

#include "core/events/event_bus.hpp"
#include "core/events/in_memory_event_log.hpp"
#include "core/events/peer_publication.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "mesh_fakes.hpp"
#include "support/loopback_mesh.hpp"
#include "support/orders_events.hpp"
#include "support/registry_double.hpp"

namespace kyr::core::testing {
namespace {

// Port 0 lets the system pick a free port, so nodes and parallel test runs do not collide. The
// hour-long retry_tick is far beyond a test's length, so nothing driven by it fires during one.
mesh::TransportConfig loopback_events_config(std::string node_id) {
  mesh::TransportConfig c;
  c.node_id = std::move(node_id);
  c.bind_addr = mesh::Endpoint(boost::asio::ip::address_v4::loopback(), 0);
  c.plaintext = true;
  c.connect_timeout = std::chrono::milliseconds(2000);
  c.timeouts.request = std::chrono::milliseconds(5000);
  c.timeouts.handshake = std::chrono::milliseconds(1000);
  c.timeouts.frame = std::chrono::milliseconds(1000);
  c.timeouts.retry_tick = std::chrono::hours(1);
  return c;
}

// Each node has its own event log, bus and inbox, while the registry double and the exactly-once
// markers are shared by all three.
class EventsLoopbackTest : public LoopbackMeshFixture {
 protected:
  struct WiredNode {
    std::shared_ptr<InMemoryEventLog> log;
    std::shared_ptr<EventBus> bus;
    std::optional<BoundedReceiver<Event>> inbox;
    std::size_t received = 0;

    // Returns the running total, not the number taken by this call, so a later call includes
    // everything counted before.
    std::size_t drain() {
      while (inbox->try_recv()) ++received;
      return received;
    }
  };

  void SetUp() override {
    LoopbackMeshFixture::SetUp();
    // A fatal failure inside the helper returns only from the helper; this wrapper makes SetUp
    // stop too.
    ASSERT_NO_FATAL_FAILURE(start_transports({"node-a", "node-b", "node-c"}, loopback_events_config));
    // Only node-b and node-c are announced as remote subscribers, although the loop below gives
    // node-a a local subscription as well.
    registry_->event_subscribers_are(std::vector{orders_subscriber_on("node-b"), orders_subscriber_on("node-c")});
    // One store for all nodes, so a key claimed by one is seen as claimed by the others.
    auto markers = std::make_shared<KvStoreMarkers>(std::make_shared<services::InMemoryKvStore>());
    for (const auto& name : names_) {
      WiredNode node;
      node.log = std::make_shared<InMemoryEventLog>();
      EventBusCollaborators c;
      c.node_id = name;
      c.registry = registry_;
      c.router = std::make_shared<FakeRouter>(transports_.at(name));
      c.event_log = node.log;
      c.markers = markers;
      node.bus = EventBus::make(nullptr, nullptr, {}, std::move(c));
      install_event_publication_handler(*transports_.at(name), node.bus);
      // Wide enough to hold repeats until the test drains, so a duplicate is counted instead of
      // being lost to a full channel.
      auto [tx, rx] = bounded_channel<Event>(16);
      const auto context = RequestContext::make(ModuleId{"sub", "1.0.0", ""}, {"eventbus.subscribe"}, "r");
      ASSERT_TRUE(run(node.bus->subscribe(context, "orders.*", EventHandler{std::move(tx)})));
      node.inbox.emplace(std::move(rx));
      nodes_.emplace(name, std::move(node));
    }
  }
  void TearDown() override {
    // Heals before the transports are taken down, because a test that stops at a failed ASSERT may
    // leave a link cut.
    proxies_.heal_all();
    LoopbackMeshFixture::TearDown();
  }

  // Resend cycles until node-a owes nothing; false if it still does after many.
  bool resend_until_settled() {
    // Up to 40 cycles with 100 ms between them, about 4 seconds of pauses. Entries still in their
    // back-off are left for a later cycle, so a single pass may not be enough.
    for (int i = 0; i < 40; ++i) {
      if (*run(nodes_.at("node-a").log->count_pending()) == 0) return true;
      (void)run(nodes_.at("node-a").bus->run_retry_cycle(retry_));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Checks once more, since the last cycle may have settled the rest after the loop's own check.
    return *run(nodes_.at("node-a").log->count_pending()) == 0;
  }

  std::shared_ptr<RegistryDouble> registry_ = std::make_shared<RegistryDouble>();
  std::map<std::string, WiredNode> nodes_;
  RetryLoopConfig retry_;
};

TEST_F(EventsLoopbackTest, AtLeastOnceFromAPartitionArrivesAfterTheHeal) {
  proxies_.isolate("node-c", true);
  ASSERT_TRUE(run(nodes_.at("node-a").bus->publish_system(orders_event(DeliveryGuarantee::AtLeastOnce))));
  EXPECT_GE(*run(nodes_.at("node-a").log->count_pending()), 1u);  // node-c at least
  // Shows that the cut was real: without this, an event that had slipped through early would
  // satisfy the checks after the heal.
  EXPECT_EQ(nodes_.at("node-c").drain(), 0u);
  proxies_.isolate("node-c", false);
  ASSERT_TRUE(resend_until_settled());
  // At least one, not exactly one: a resend after a lost confirmation may deliver again, which
  // this guarantee permits.
  EXPECT_GE(nodes_.at("node-c").drain(), 1u);
  EXPECT_GE(nodes_.at("node-b").drain(), 1u);
}

TEST_F(EventsLoopbackTest, ExactlyOnceWithItsConfirmationHeldBackIsTakenOnce) {
  // node-b's reply to node-a is held: node-b delivers, node-a hears nothing in time.
  proxies_.link("node-a", "node-b").set_partitioned(test::TcpProxy::Direction::ToClient, true);
  // Publishing succeeds although node-b's confirmation is missing; the debt stays in node-a's log
  // and is paid by the resend cycles. The key "k-1" identifies the event when it arrives a second
  // time.
  ASSERT_TRUE(run(nodes_.at("node-a").bus->publish_system(orders_event(DeliveryGuarantee::ExactlyOnce, "k-1"))));
  EXPECT_GE(*run(nodes_.at("node-a").log->count_pending()), 1u);
  proxies_.link("node-a", "node-b").set_partitioned(test::TcpProxy::Direction::ToClient, false);
  ASSERT_TRUE(resend_until_settled());
  // Drained only after everything is settled, so a second copy brought by a resend would already
  // be in the inbox and make this 2.
  EXPECT_EQ(nodes_.at("node-b").drain(), 1u);
  EXPECT_EQ(nodes_.at("node-c").drain(), 1u);
}

}  // namespace
}  // namespace kyr::core::testing
