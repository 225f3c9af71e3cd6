// Events between nodes: several buses joined by a switchboard transport that hands each
// publication to the handler installed on the target node's transport, with nodes that
// can be down and replies that can be lost on the way back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>

#include "core/events/event_bus.hpp"
#include "core/events/event_codec.hpp"
#include "core/events/in_memory_event_log.hpp"
#include "core/events/peer_publication.hpp"
#include "core/log/log_capture.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "mesh_fakes.hpp"
#include "support/eventually.hpp"
#include "support/orders_events.hpp"
#include "support/registry_double.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core {
namespace {

using testing::orders_event;
using testing::orders_subscriber_on;

// State shared by the transports of all nodes. The mutex guards the three containers, because a
// test changes them from its own thread while sends may read them on the runtime.
struct Switchboard {
  std::mutex mutex;
  // Weak, because each transport holds the board by shared_ptr: strong pointers here would form a
  // cycle and keep both alive.
  std::map<std::string, std::weak_ptr<mesh::MeshTransport>> nodes;
  std::set<std::string> down;
  std::map<std::string, int> replies_to_lose;  // the node takes the message, its reply is lost
};

// Runs the target's handler inside the sender's own coroutine, so a send completes after the
// receiver has finished with the event, and the acknowledgement carries the receiver's real
// outcome.
class SwitchedTransport final : public kyr::test::MeshTransportStub {
 public:
  SwitchedTransport(std::string self, std::shared_ptr<Switchboard> board)
      : self_(std::move(self)), board_(std::move(board)) {}
  std::atomic<int> sends{0};

  boost::asio::awaitable<mesh::TransportResult<mesh::MeshMessage>> send_mesh_message(
      std::string target, mesh::MeshMessage message, std::optional<std::chrono::milliseconds> = std::nullopt) override {
    // Counted before any check, so an attempt to reach a node that is down counts as a send too.
    ++sends;
    // Points into message, which is a by-value parameter and so lives in the coroutine's frame
    // across the co_await below.
    const auto* pub = std::get_if<mesh::EventPublication>(&message);
    if (pub == nullptr) co_return std::unexpected(mesh::TransportError::invalid_message_format());
    std::shared_ptr<mesh::MeshTransport> peer;
    bool lose_reply = false;
    {
      // The lock covers the lookup alone. It must be released before the handler is awaited, since
      // the coroutine may resume on another thread and other sends need the board meanwhile.
      std::lock_guard lock(board_->mutex);
      if (!board_->down.contains(target)) {
        if (auto it = board_->nodes.find(target); it != board_->nodes.end()) peer = it->second.lock();
      }
      // A loss is used up only when the peer was found, so sends to a node that is down leave the
      // count for a later one.
      if (auto it = board_->replies_to_lose.find(target); peer && it != board_->replies_to_lose.end() && it->second > 0) {
        --it->second;
        lose_reply = true;
      }
    }
    // A node that is down, one that was not registered and one whose transport is gone all look
    // the same to the sender.
    if (!peer) co_return std::unexpected(mesh::TransportError::connection_failed("connection refused"));
    auto handler = peer->event_publication_handler();
    if (!handler) co_return mesh::EventPublicationAck{pub->correlation_id, false, "No event publication handler available"};
    auto outcome = co_await (*handler)(pub->envelope, self_);
    // Comes after the handler has run: the receiver has already taken the event, yet the sender
    // sees a failed connection and has to treat it as unconfirmed.
    if (lose_reply) co_return std::unexpected(mesh::TransportError::connection_failed("connection reset"));
    co_return mesh::EventPublicationAck{pub->correlation_id, outcome.success, outcome.error.value_or("")};
  }

 private:
  std::string self_;
  std::shared_ptr<Switchboard> board_;
};

struct MeshNode {
  std::shared_ptr<SwitchedTransport> transport;
  std::shared_ptr<InMemoryEventLog> log;
  std::shared_ptr<EventBus> bus;
  std::optional<BoundedReceiver<Event>> inbox;  // this node's subscriber of "orders.*"

  // Empties the inbox and returns how many events were waiting, so a second call counts just what
  // arrived since the first. The inbox must have been set, as add_node does.
  std::size_t drain() {
    std::size_t n = 0;
    while (inbox->try_recv()) ++n;
    return n;
  }
};

// Three nodes that share one board, registry, clock and marker store, while each has its own
// transport, event log and bus. Sharing the clock lets one advance make resends due on all of
// them.
class MeshEventsTest : public testing::RuntimeFixture {
 protected:
  std::shared_ptr<Switchboard> board = std::make_shared<Switchboard>();
  std::shared_ptr<testing::RegistryDouble> registry = std::make_shared<testing::RegistryDouble>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // One marker store for the cluster, as the replicated one is.
  std::shared_ptr<ExactlyOnceMarkers> markers =
      std::make_shared<KvStoreMarkers>(std::make_shared<services::InMemoryKvStore>());
  std::map<std::string, MeshNode> nodes;
  RetryLoopConfig retry;

  void SetUp() override {
    RuntimeFixture::SetUp();
    // node-a is left out although it has a local subscriber, so a publication on node-a has two
    // remote targets, node-b and node-c.
    registry->event_subscribers_are(std::vector{orders_subscriber_on("node-b"), orders_subscriber_on("node-c")});
    retry.send_limit = std::chrono::milliseconds(2000);
    for (const auto* id : {"node-a", "node-b", "node-c"}) add_node(id);
  }

  // Builds a node and makes it reachable last, after its handler and subscriber are in place.
  // Called with an id that exists, it replaces that node: the board entry points to the new
  // transport and the old MeshNode is overwritten.
  void add_node(const std::string& id, std::size_t inbox_capacity = 16) {
    MeshNode node;
    node.transport = std::make_shared<SwitchedTransport>(id, board);
    node.log = std::make_shared<InMemoryEventLog>(clock);
    EventBusCollaborators c;
    c.node_id = id;
    c.registry = registry;
    // A router for each node, so that what its bus sends goes out through its own transport and
    // carries its own name as the source.
    c.router = std::make_shared<testing::FakeRouter>(node.transport);
    c.event_log = node.log;
    c.clock = clock;
    c.markers = markers;
    node.bus = EventBus::make(nullptr, nullptr, {}, std::move(c));
    install_event_publication_handler(*node.transport, node.bus);
    auto [tx, rx] = bounded_channel<Event>(inbox_capacity);
    const auto context = RequestContext::make(ModuleId{"sub", "1.0.0", ""}, {"eventbus.subscribe"}, "r");
    ASSERT_TRUE(run(node.bus->subscribe(context, "orders.*", EventHandler{std::move(tx)})).has_value());
    node.inbox.emplace(std::move(rx));
    {
      std::lock_guard lock(board->mutex);
      board->nodes[id] = node.transport;
    }
    nodes.insert_or_assign(id, std::move(node));
  }
  void set_down(const std::string& id, bool down) {
    std::lock_guard lock(board->mutex);
    if (down) {
      board->down.insert(id);
    } else {
      board->down.erase(id);
    }
  }
  // A failed ASSERT_TRUE leaves this helper but not the test that called it, so the checks after
  // it still run.
  void publish(const std::string& on, Event e) { ASSERT_TRUE(run(nodes.at(on).bus->publish_system(std::move(e)))); }
  std::size_t pending(const std::string& on) { return *run(nodes.at(on).log->count_pending()); }
  // Returns the cycle's own count, which the tests expect to be 1 even while the target is still
  // down: it counts entries tried, not events that arrived.
  std::size_t resend(const std::string& on) {
    clock->advance(std::chrono::seconds(2));  // past any spacing the log put between resends
    return run(nodes.at(on).bus->run_retry_cycle(retry));
  }
  int sends_from(const std::string& id) { return nodes.at(id).transport->sends.load(); }
};

TEST_F(MeshEventsTest, AtMostOnceGoesOncePerNodeAndNeverOnward) {
  set_down("node-c", true);
  publish("node-a", orders_event(DeliveryGuarantee::AtMostOnce));
  EXPECT_EQ(nodes.at("node-a").drain(), 1u);
  EXPECT_EQ(nodes.at("node-b").drain(), 1u);
  EXPECT_EQ(nodes.at("node-c").drain(), 0u);
  // Two attempts, one to node-b and one to node-c, which was down.
  EXPECT_EQ(sends_from("node-a"), 2);
  // The receiver published locally only, though the registry names node-c too.
  EXPECT_EQ(sends_from("node-b"), 0);
  // Nothing is kept for the node that missed it.
  EXPECT_EQ(pending("node-a"), 0u);
  EXPECT_EQ(nodes.at("node-a").log->event_count(), 0u);
  EXPECT_EQ(resend("node-a"), 0u);
  set_down("node-c", false);
  EXPECT_EQ(resend("node-a"), 0u);
  EXPECT_EQ(nodes.at("node-c").drain(), 0u);
}

TEST_F(MeshEventsTest, AtLeastOnceToAnUnreachableNodeArrivesAfterItComesBack) {
  set_down("node-c", true);
  publish("node-a", orders_event(DeliveryGuarantee::AtLeastOnce));
  EXPECT_EQ(nodes.at("node-b").drain(), 1u);
  // node-b has confirmed, so the one entry left is for node-c.
  EXPECT_EQ(pending("node-a"), 1u);
  EXPECT_EQ(resend("node-a"), 1u);  // still down: the entry stays, one retry counted
  EXPECT_EQ(pending("node-a"), 1u);
  EXPECT_EQ(nodes.at("node-c").drain(), 0u);

  set_down("node-c", false);
  EXPECT_EQ(resend("node-a"), 1u);
  EXPECT_EQ(nodes.at("node-c").drain(), 1u);
  EXPECT_EQ(nodes.at("node-b").drain(), 0u);  // the node that confirmed is not sent it again
  EXPECT_EQ(pending("node-a"), 0u);
  EXPECT_EQ(nodes.at("node-a").log->event_count(), 0u);  // nothing owed, nothing kept
}

// Before, the handler answered success whatever its subscribers did, so a subscriber that
// could not take the event lost it.
TEST_F(MeshEventsTest, AReceiverConfirmsOnlyOnceEverySubscriberTookTheEvent) {
  // Replaces node-b with one whose inbox holds a single event.
  add_node("node-b", 1);
  // AtMostOnce leaves nothing pending, so the entry counted below can come only from the second
  // publication.
  publish("node-a", orders_event(DeliveryGuarantee::AtMostOnce));  // fills node-b's inbox
  log::ScopedLogCapture capture;
  publish("node-a", orders_event(DeliveryGuarantee::AtLeastOnce));
  EXPECT_EQ(pending("node-a"), 1u);
  ASSERT_TRUE(capture.ok());
  const auto refused = capture.sink().find("Remote node reported delivery failure");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->field("target_node")->text(), "node-b");

  // Takes out the first event and frees the slot, which is what lets the resend succeed.
  EXPECT_EQ(nodes.at("node-b").drain(), 1u);
  EXPECT_EQ(resend("node-a"), 1u);
  EXPECT_EQ(nodes.at("node-b").drain(), 1u);
  EXPECT_EQ(pending("node-a"), 0u);
}

TEST_F(MeshEventsTest, ExactlyOnceWithItsReplyLostArrivesOnce) {
  {
    std::lock_guard lock(board->mutex);
    // One reply only: the first acknowledgement is lost and the one for the resend gets through.
    board->replies_to_lose["node-b"] = 1;
  }
  publish("node-a", orders_event(DeliveryGuarantee::ExactlyOnce, "order-17"));
  EXPECT_EQ(nodes.at("node-b").drain(), 1u);
  EXPECT_EQ(nodes.at("node-c").drain(), 1u);
  EXPECT_EQ(pending("node-a"), 1u);  // node-b's confirmation never came
  EXPECT_EQ(resend("node-a"), 1u);
  EXPECT_EQ(pending("node-a"), 0u);  // the repeat was confirmed...
  EXPECT_EQ(nodes.at("node-b").drain(), 0u);  // ...and not delivered again

  // The receipt is per source and key: another key, or another source, is new.
  auto other_source = orders_event(DeliveryGuarantee::ExactlyOnce, "order-17");
  other_source.source = ModuleId{"billing", "1.0.0", "i1"};
  publish("node-a", std::move(other_source));
  publish("node-a", orders_event(DeliveryGuarantee::ExactlyOnce, "order-18"));
  // One event for order-17 from the other source and one for order-18.
  EXPECT_EQ(nodes.at("node-b").drain(), 2u);
}

// The marker store is common to the nodes, so the key used on node-a is already known when node-b
// publishes it. The second publication ends before any send, and the one event in node-b's inbox
// is the one node-a sent.
TEST_F(MeshEventsTest, OneKeyPublishedOnTwoNodesArrivesOnce) {
  publish("node-a", orders_event(DeliveryGuarantee::ExactlyOnce, "invoice-9"));
  publish("node-b", orders_event(DeliveryGuarantee::ExactlyOnce, "invoice-9"));
  EXPECT_EQ(nodes.at("node-c").drain(), 1u);
  EXPECT_EQ(nodes.at("node-b").drain(), 1u);
  EXPECT_EQ(sends_from("node-b"), 0);
}

TEST_F(MeshEventsTest, AnEventTooLargeForTheTransportStaysOnItsNode) {
  log::ScopedLogCapture capture;
  publish("node-a", orders_event(DeliveryGuarantee::AtLeastOnce, std::nullopt, 1048576 + 1));
  EXPECT_EQ(nodes.at("node-a").drain(), 1u);
  // No send was even tried, yet the local subscriber got the event: local delivery does not depend
  // on the remote part.
  EXPECT_EQ(sends_from("node-a"), 0);
  EXPECT_EQ(pending("node-a"), 0u);  // a resend would fail the same way
  EXPECT_EQ(nodes.at("node-a").log->event_count(), 0u);
  ASSERT_TRUE(capture.ok());
  // One log entry for the event, although two remote nodes miss it.
  EXPECT_EQ(capture.sink().count("Failed to deliver AtLeastOnce event to remote subscribers"), 1u);
}

// What a peer may send the handler: each refused without a delivery.
TEST_F(MeshEventsTest, HostileEnvelopesAreRefused) {
  // Called directly rather than through the switchboard, so each envelope reaches it exactly as
  // built here.
  auto handler = nodes.at("node-b").transport->event_publication_handler();
  ASSERT_TRUE(handler);
  auto valid = serialize_event(orders_event(DeliveryGuarantee::AtMostOnce));
  ASSERT_TRUE(valid);
  // A copy, because the intact bytes are needed again at the end.
  auto truncated = *valid;
  truncated.resize(truncated.size() / 2);
  struct Case {
    std::string name;
    std::shared_ptr<const std::vector<std::uint8_t>> envelope;
  };
  const Case cases[] = {
      {"none", nullptr},
      {"garbage", std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3})},
      {"truncated", std::make_shared<const std::vector<std::uint8_t>>(truncated)},
      {"over the limit", std::make_shared<const std::vector<std::uint8_t>>(kMaxRemoteEventBytes + 1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = run((*handler)(c.envelope, "node-a"));
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.error.has_value());
  }
  EXPECT_EQ(nodes.at("node-b").drain(), 0u);
  // The same handler takes the intact envelope, which shows that the refusals above were due to
  // the envelopes themselves.
  EXPECT_TRUE(run((*handler)(std::make_shared<const std::vector<std::uint8_t>>(*valid), "node-a")).success);
  EXPECT_EQ(nodes.at("node-b").drain(), 1u);
}

// A flood of publications: past the handler's bound each is refused at once instead of
// waiting, and the bound frees as deliveries end.
TEST_F(MeshEventsTest, AFloodOfPublicationsIsRefusedPastTheBound) {
  auto& node = nodes.at("node-c");
  std::promise<void> release;
  // A shared future can be waited on by several callbacks, and once set it stays ready, so the
  // delivery after the release does not block.
  auto released = release.get_future().share();
  std::atomic<int> entered{0};
  const auto context = RequestContext::make(ModuleId{"slow", "1.0.0", ""}, {"eventbus.subscribe"}, "r");
  // Blocks the thread it runs on, so the runtime needs two threads for both callbacks to be inside
  // at once, and another to answer the third call.
  auto callback = std::make_shared<const std::function<void(const Event&)>>([&entered, released](const Event&) {
    ++entered;
    released.wait();
  });
  ASSERT_TRUE(run(node.bus->subscribe(context, "orders.created", EventHandler{callback})));
  // A handler of its own with a bound of 2, separate from the one installed on node-c's transport.
  auto handler = peer_publication_handler(node.bus, 2);
  auto envelope = serialize_event(orders_event(DeliveryGuarantee::AtMostOnce));
  ASSERT_TRUE(envelope);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*envelope));
  std::vector<std::future<mesh::HandlerOutcome>> held;
  for (int i = 0; i < 2; ++i) {
    // use_future starts the delivery and returns at once; run() would wait here for a callback
    // that is not yet released.
    held.push_back(boost::asio::co_spawn(runtime_.executor(), (*handler)(bytes, "node-a"), boost::asio::use_future));
  }
  // Both places must be taken before the third call, or that call could get one of them and block
  // instead of being refused.
  ASSERT_TRUE(kyr::test::eventually([&] { return entered.load() == 2; }));
  // Answered while the two callbacks are still held, so the refusal did not wait for a place.
  const auto refused = run((*handler)(bytes, "node-a"));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "Event bus busy");
  release.set_value();
  for (auto& f : held) EXPECT_TRUE(f.get().success);
  // Both held deliveries have ended, so their places are free again.
  EXPECT_TRUE(run((*handler)(bytes, "node-a")).success);
}

}  // namespace
}  // namespace kyr::core
