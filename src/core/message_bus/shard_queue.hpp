#pragma once
// The eight bounded queues every delivery passes through. The queue is chosen by a
// SHA-256 hash of the target, so all messages for one service, or for one module name
// and version, go through the same queue and its single worker, in arrival order. A
// full queue refuses at once; nothing here waits.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/async/bounded_channel.hpp"
#include "core/async/sharded_map.hpp"
#include "core/errors/core_error.hpp"
#include "core/message_bus/bus_message.hpp"
#include "core/types/message_target.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::message_bus {

inline constexpr std::string_view kShardedQueueLogTarget = "kyr_core::message_bus::sharded_queue";
inline constexpr std::size_t kShardCount = 8;
inline constexpr std::uint64_t kMinShardCapacity = 100;

// Written only by the shard's worker; read by the bus statistics.
struct ShardStats {
  std::atomic<std::uint64_t> dispatched{0};  // handed to a handler channel
  std::atomic<std::uint64_t> delivered{0};   // one-way handed over, or a request answered
  std::atomic<std::uint64_t> failed{0};      // dropped on any failure path
};

// The requester's end of a reply path: one Response, or the bus's own failure to deliver
// the request (a module that never made room for it). Answered at most once.
using ReplySender = BoundedSender<Result<Response>>;
using ReplyReceiver = BoundedReceiver<Result<Response>>;

// Whoever holds it last without answering drops `reply`; the requester then sees its
// channel closed.
struct QueuedMessage {
  std::optional<ReplySender> reply;  // present when someone waits for an answer
  ModuleId sender;
  BusMessage message;
  MessageTarget target;  // resolved: normally Module
  // The sender's own deadline (a request's timeout); a delivery stuck behind a full
  // handler channel gives up by then at the latest.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

using ShardSender = BoundedSender<QueuedMessage>;
using ShardReceiver = BoundedReceiver<QueuedMessage>;

// Modules whose handler channel a worker found closed; used as a set.
using DisconnectedHandlers = ShardedMap<ModuleId, bool>;

// The shard of `target`: SHA-256 of "service:{name}" or "module:{name}:{version}", first
// eight digest bytes big-endian, modulo `shard_count` (never 0). Broadcast, Reply and
// DynamicEndpoint targets go to shard 0 unhashed.
[[nodiscard]] std::uint64_t shard_index(const MessageTarget& target, std::uint64_t shard_count);

// max(total / 8, 100).
[[nodiscard]] std::uint64_t shard_capacity_for(std::uint64_t total_queue_capacity);

class ShardedQueue {
 public:
  ShardedQueue(std::uint64_t shard_capacity, std::shared_ptr<DisconnectedHandlers> disconnected);
  ShardedQueue(const ShardedQueue&) = delete;
  ShardedQueue& operator=(const ShardedQueue&) = delete;

  // Offers the message to its shard without waiting. On error it has been dropped, its
  // `reply` with it. Errors (Runtime): "Backpressure: handler {} disconnected" (Module
  // target listed in the disconnected set), "Shard {} queue disconnected" (the worker is
  // gone), "Backpressure: shard {} queue full".
  Result<void> enqueue(QueuedMessage message) const;

  // Hands the receiving end of `shard` to its worker; the queue keeps none, so the shard
  // reads as disconnected once the worker has stopped. Empty when already taken.
  [[nodiscard]] std::optional<ShardReceiver> take_receiver(std::size_t shard);

  [[nodiscard]] const std::vector<ShardSender>& senders() const { return senders_; }
  [[nodiscard]] const std::array<std::shared_ptr<ShardStats>, kShardCount>& shard_stats() const {
    return shard_stats_;
  }
  [[nodiscard]] const std::shared_ptr<DisconnectedHandlers>& disconnected_handlers() const { return disconnected_; }
  [[nodiscard]] std::uint64_t shard_count() const { return kShardCount; }
  [[nodiscard]] std::uint64_t shard_capacity() const { return shard_capacity_; }
  // Items waiting in all shards at this moment.
  [[nodiscard]] std::uint64_t depth() const;

 private:
  std::vector<ShardSender> senders_;
  std::vector<std::optional<ShardReceiver>> receivers_;
  std::array<std::shared_ptr<ShardStats>, kShardCount> shard_stats_;
  std::shared_ptr<DisconnectedHandlers> disconnected_;
  std::uint64_t shard_capacity_;
};

// The enqueue refusal for a full shard, shared with the worker's forwards.
[[nodiscard]] CoreError shard_full_error(std::uint64_t shard);

}  // namespace kyr::core::message_bus
