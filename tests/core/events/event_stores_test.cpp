// What the bus keeps for events between nodes: the node's event log, the receipts of
// exactly-once events from peers, and the cluster's exactly-once markers in Raft.
#include <gtest/gtest.h>

#include "core/events/exactly_once_markers.hpp"
#include "core/events/in_memory_event_log.hpp"
#include "core/events/peer_receipts.hpp"
#include "core/mesh/registry/direct_command_submitter.hpp"
#include "support/runtime_fixture.hpp"
#include "support/state_machine_fixture.hpp"

namespace kyr::core {
namespace {

Event stored_with(std::size_t payload_bytes, std::optional<std::string> key = std::nullopt,
                  std::string source = "pub") {
  Event e;
  e.topic = "orders.created";
  e.source = ModuleId{std::move(source), "1.0.0", "i1"};
  e.payload = std::make_shared<const std::vector<std::uint8_t>>(payload_bytes, std::uint8_t{1});
  e.idempotency_key = std::move(key);
  return e;
}

class EventStoresTest : public testing::RuntimeFixture {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(EventStoresTest, TheLogKeepsAnEventOnlyWhileANodeIsOwedIt) {
  InMemoryEventLog log(clock);
  const auto unowed = *run(log.append(stored_with(1)));
  log.settle(unowed);
  EXPECT_TRUE(run(log.read_range(unowed, unowed))->empty());
  EXPECT_FALSE(run(log.add_pending(unowed, "node-b")));  // gone: nothing to resend

  const auto owed = *run(log.append(stored_with(1)));
  ASSERT_TRUE(run(log.add_pending(owed, "node-b")));
  ASSERT_TRUE(run(log.add_pending(owed, "node-c")));
  log.settle(owed);
  auto due = *run(log.fetch_pending(10));
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].target_node, "node-b");
  ASSERT_TRUE(run(log.remove_pending(due[0].pending_id)));
  EXPECT_EQ(run(log.read_range(owed, owed))->size(), 1u);
  ASSERT_TRUE(run(log.remove_pending(due[1].pending_id)));
  EXPECT_TRUE(run(log.read_range(owed, owed))->empty());
  EXPECT_EQ(log.event_count(), 0u);
}

TEST_F(EventStoresTest, TheLogRefusesPastEachBound) {
  // Only the payload and the topic are sized here.
  const auto sized = [](std::size_t payload, std::size_t topic = 0) {
    Event e;
    e.topic.assign(topic, 't');
    e.payload = std::make_shared<const std::vector<std::uint8_t>>(payload, std::uint8_t{1});
    return e;
  };
  InMemoryEventLog log(clock, InMemoryEventLogLimits{.max_pending = 1, .max_events = 2, .max_payload_bytes = 10});
  EXPECT_FALSE(run(log.append(sized(11))));  // bytes
  EXPECT_FALSE(run(log.append(sized(0, 11))));  // a long topic costs as much as a payload
  const auto first = *run(log.append(sized(5)));
  ASSERT_TRUE(run(log.append(sized(5))));
  EXPECT_FALSE(run(log.append(sized(0))));  // entries
  ASSERT_TRUE(run(log.add_pending(first, "node-b")));
  EXPECT_FALSE(run(log.add_pending(first, "node-c")));  // pending queue
  EXPECT_EQ(*run(log.count_pending()), 1u);
  // Space comes back as entries go.
  log.settle(first);
  ASSERT_TRUE(run(log.remove_pending(run(log.fetch_pending(1))->front().pending_id)));
  EXPECT_TRUE(run(log.append(sized(5))));
}

TEST_F(EventStoresTest, FailedResendsAreSpacedAndOldEntriesCleanedUp) {
  InMemoryEventLog log(clock);
  const auto id = *run(log.append(stored_with(1)));
  ASSERT_TRUE(run(log.add_pending(id, "node-b")));
  const auto pending_id = run(log.fetch_pending(10))->front().pending_id;
  // The n-th failure waits min(10 ms × 2^n, 1 s).
  for (const auto wait : {20, 40, 80, 160, 320, 640, 1000, 1000}) {
    SCOPED_TRACE(wait);
    ASSERT_TRUE(run(log.schedule_retry(pending_id, 10, 1000)));
    clock->advance(std::chrono::milliseconds(wait - 1));
    EXPECT_TRUE(run(log.fetch_pending(10))->empty());
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(run(log.fetch_pending(10))->size(), 1u);
  }
  EXPECT_EQ(run(log.fetch_pending(10))->front().retries, 8u);

  // Age counts from the entry's creation: younger entries stay.
  clock->advance(std::chrono::seconds(60));
  const auto young = *run(log.append(stored_with(1)));
  ASSERT_TRUE(run(log.add_pending(young, "node-c")));
  EXPECT_EQ(*run(log.cleanup_old_pending(30)), 1u);
  EXPECT_EQ(*run(log.count_pending()), 1u);
  log.settle(id);
  EXPECT_TRUE(run(log.read_range(id, id))->empty());  // its last entry went with the clean-up
}

TEST_F(EventStoresTest, PeerReceiptsAreHeldADayWithinABound) {
  // A receipt is per sending node, source and key; none of them can be shifted into another.
  PeerReceipts all(clock);
  EXPECT_TRUE(all.take("node-a", stored_with(0, "k1")));
  EXPECT_FALSE(all.take("node-a", stored_with(0, "k1")));
  EXPECT_TRUE(all.take("node-b", stored_with(0, "k1")));          // another sender
  EXPECT_TRUE(all.take("node-a", stored_with(0, "k1", "other")));  // another source
  EXPECT_TRUE(all.take("node-a", stored_with(0, "1:k", "pub")));
  EXPECT_TRUE(all.take("node-a1", stored_with(0, "k1", "")));

  PeerReceipts receipts(clock, 2);
  EXPECT_TRUE(receipts.take("node-a", stored_with(0, "k1")));
  EXPECT_TRUE(receipts.take("node-a", stored_with(0, "k2")));
  EXPECT_TRUE(receipts.take("node-a", stored_with(0, "k3")));
  EXPECT_EQ(receipts.size(), 2u);
  // The oldest made room: its repeat is new again.
  EXPECT_TRUE(receipts.take("node-a", stored_with(0, "k1")));

  PeerReceipts daily(clock);
  EXPECT_TRUE(daily.take("node-a", stored_with(0, "k2")));
  clock->advance(std::chrono::hours(24) - std::chrono::seconds(1));
  EXPECT_FALSE(daily.take("node-a", stored_with(0, "k2")));
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(daily.take("node-a", stored_with(0, "k2")));
  EXPECT_EQ(daily.size(), 1u);
}

// The markers on a real state machine: what two nodes' claims do, and their expiry.
class RaftMarkersTest : public testing::StateMachineFixture {
 protected:
  void SetUp() override {
    StateMachineFixture::SetUp();
    auto sm = std::shared_ptr<mesh::KyrStateMachine>(sm_.get(), [](mesh::KyrStateMachine*) {});
    submitter_ = std::make_shared<mesh::registry::DirectCommandSubmitter>(mesh::registry::DirectCommandSubmitter::Options{
        .state_machine = sm,
        .blocking = &runtime_.blocking_pool(),
        .wait_for_view = [](std::uint64_t) -> boost::asio::awaitable<void> { co_return; },
        .wall_clock_ms = [this] { return now_s_.load() * 1000; },
    });
  }
  RaftMarkers markers() {
    return RaftMarkers(submitter_, [this] { return now_s_.load(); });
  }

  std::atomic<std::int64_t> now_s_{kEntryTimeMs / 1000};
  std::shared_ptr<mesh::registry::DirectCommandSubmitter> submitter_;
};

TEST_F(RaftMarkersTest, AKeyIsClaimedOnceClusterWideUntilItExpires) {
  auto node_a = markers();
  auto node_b = markers();
  EXPECT_EQ(run(node_a.claim("eventbus_delivered_3:pub:k")), true);
  EXPECT_EQ(run(node_b.claim("eventbus_delivered_3:pub:k")), false);
  EXPECT_EQ(run(node_b.claim("eventbus_delivered_3:pub:j")), true);
  const auto rows = raw_query("SELECT module_id || ' ' || key FROM kv_store WHERE module_id = '__eventbus__' ORDER BY key");
  EXPECT_EQ(rows, (std::vector<std::string>{"__eventbus__ eventbus_delivered_3:pub:j",
                                            "__eventbus__ eventbus_delivered_3:pub:k"}));

  ASSERT_TRUE(run(node_a.expire_after("eventbus_delivered_3:pub:k", 60)));
  now_s_ += 59;
  EXPECT_EQ(run(node_b.claim("eventbus_delivered_3:pub:k")), false);
  now_s_ += 1;
  EXPECT_EQ(run(node_b.claim("eventbus_delivered_3:pub:k")), true);

  // A key longer than the replicated store takes is refused before anything is proposed.
  const auto applied = sm_->applied_index();
  auto long_key = run(node_a.claim(std::string(kMaxReplicatedMarkerKeyBytes + 1, 'k')));
  ASSERT_FALSE(long_key);
  EXPECT_EQ(sm_->applied_index(), applied);
  EXPECT_TRUE(run(node_a.claim(std::string(kMaxReplicatedMarkerKeyBytes, 'k'))).value_or(false));
}

}  // namespace
}  // namespace kyr::core
