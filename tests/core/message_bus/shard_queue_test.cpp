/*
 * Pins how messages are spread over shards and when the queue turns one away. Targets are hashed
 * to a shard index, the total capacity is divided among the shards, and enqueue fails with a
 * different error for a full shard, a disconnected module or a shard whose receiver is gone. No
 * test drains the queue, so whatever is accepted stays counted.
 */
#include "core/message_bus/shard_queue.hpp"

#include <gtest/gtest.h>

namespace kyr::core::message_bus {
namespace {

TEST(ShardIndexTest, HashesTheTargetKeyToAFixedShard) {
  struct Case {
    MessageTarget target;
    std::uint64_t shard;
  };
  // The first two rows differ only in instance and share shard 3, so the instance is no part of
  // the key. Broadcast, reply and dynamic endpoint targets go to shard 0.
  const Case cases[] = {
      {MessageTarget::module({"echo", "1.0.0", "a"}), 3},
      {MessageTarget::module({"echo", "1.0.0", "another-instance"}), 3},
      {MessageTarget::module({"counter", "0.1.0", "a"}), 7},
      {MessageTarget::service("echo"), 0},
      {MessageTarget::service("kv"), 2},
      {MessageTarget::service("calc"), 7},
      {MessageTarget::broadcast("calc"), 0},
      {MessageTarget::reply(), 0},
      {MessageTarget::dynamic_endpoint("calc"), 0},
  };
  // The second pass answers from what the first remembered.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) EXPECT_EQ(shard_index(c.target, kShardCount), c.shard) << c.target.debug_string();
  }
  // The same target gave 7 above; a remembered 7 must not come back when there is only one shard.
  EXPECT_EQ(shard_index(MessageTarget::service("calc"), 1), 0U);
  // A module and a service of one name are different keys.
  EXPECT_EQ(shard_index(MessageTarget::module({"calc", "", "a"}), kShardCount), 5U);
}

TEST(ShardIndexTest, PerShardCapacityIsAnEighthWithAFloorOfOneHundred) {
  // Division rounds down: 807 / 8 gives 100, 808 / 8 gives 101. A total of 0 still gets the floor
  // of 100.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 100}, {800, 100}, {807, 100}, {808, 101}, {150000, 18750}};
  for (auto [total, per_shard] : cases) EXPECT_EQ(shard_capacity_for(total), per_shard) << total;
}

class ShardedQueueTest : public ::testing::Test {
 protected:
  // Sender and body are fixed because these tests depend on the target and, in one case, the reply
  // sender.
  static QueuedMessage to(MessageTarget target, std::optional<ReplySender> reply = std::nullopt) {
    return QueuedMessage{std::move(reply), ModuleId{"s", "1", "i"}, BusMessage{}, std::move(target), std::nullopt};
  }
  // Shared with the queue, so a test can mark a module after the queue is built. It must be
  // declared before queue_, whose initializer uses it.
  std::shared_ptr<DisconnectedHandlers> disconnected_ = std::make_shared<DisconnectedHandlers>();
  ShardedQueue queue_{100, disconnected_};
  const ModuleId echo_{"echo", "1.0.0", "a"};  // shard 3
};

TEST_F(ShardedQueueTest, AFullShardRefusesAtOnceWhileOthersTakeMore) {
  // All hundred hash to shard 3 and fill it exactly.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue_.enqueue(to(MessageTarget::module(echo_))));
  EXPECT_EQ(queue_.depth(), 100U);

  auto [reply_tx, reply_rx] = bounded_channel<Result<Response>>(1);
  auto refused = queue_.enqueue(to(MessageTarget::module(echo_), std::move(reply_tx)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Runtime error: Backpressure: shard 3 queue full");
  // The refused message's reply sender went with it.
  EXPECT_EQ(reply_rx.try_recv().error().kind, RecvError::Kind::Closed);

  // The kv service hashes to shard 2, which is empty. The depth of 101 sums both shards and leaves
  // out the refused message.
  EXPECT_TRUE(queue_.enqueue(to(MessageTarget::service("kv"))));
  EXPECT_EQ(queue_.depth(), 101U);
}

TEST_F(ShardedQueueTest, ADisconnectedModuleIsRefusedButItsServiceIsNotChecked) {
  disconnected_->insert(echo_, true);
  auto refused = queue_.enqueue(to(MessageTarget::module(echo_)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Runtime error: Backpressure: handler echo@1.0.0/a disconnected");
  // Another instance of the same name and version is a different module.
  EXPECT_TRUE(queue_.enqueue(to(MessageTarget::module({"echo", "1.0.0", "b"}))));
  // Accepted although the only echo module marked here is disconnected: the check goes by module
  // id, and a service target carries none.
  EXPECT_TRUE(queue_.enqueue(to(MessageTarget::service("echo"))));
}

TEST_F(ShardedQueueTest, AShardWhoseWorkerIsGoneReadsAsDisconnected) {
  { auto receiver = queue_.take_receiver(3); }
  // A shard's receiver can be taken once. The first one was destroyed at the end of its block,
  // which closed the channel of shard 3.
  EXPECT_FALSE(queue_.take_receiver(3).has_value());
  auto refused = queue_.enqueue(to(MessageTarget::module(echo_)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Runtime error: Shard 3 queue disconnected");
  EXPECT_TRUE(queue_.enqueue(to(MessageTarget::service("kv"))));
}

}  // namespace
}  // namespace kyr::core::message_bus
