/*
 * Spreads messages over a fixed set of bounded channels. enqueue turns away modules listed as
 * disconnected, asks shard_index for the channel and offers the message without waiting.
 * shard_index takes its answer from a per-thread memo that falls back to SHA-256. Senders,
 * receivers and statistics are indexed by the same shard number, and each receiver is handed out
 * once.
 */
#include "core/message_bus/shard_queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <variant>

#include "core/security/crypto_sha256.hpp"

namespace kyr::core::message_bus {

namespace {

// shard_count must not be 0, since it is the divisor.
std::uint64_t hashed_shard(const std::string& key, std::uint64_t shard_count) {
  const auto digest = security::sha256(key);
  std::uint64_t head = 0;
  // The first byte ends up most significant. If the eight bytes were seven zeros and then 10, head
  // would be 10, and with 8 shards the result would be 2.
  for (std::size_t i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  return head % shard_count;
}

// The last targets each thread hashed, so the digest is taken once per target rather than
// once per message. Per thread, so no lock; a fixed number of slots, so names from modules
// cannot make it grow.
class ShardMemo {
 public:
  std::uint64_t shard(bool service, std::string_view name, std::string_view version, std::uint64_t shard_count) {
    // This hash only picks a memo slot; the shard itself comes from SHA-256, so a collision costs
    // a recomputation and never changes the result.
    const auto h = std::hash<std::string_view>{}(name) * 31 + std::hash<std::string_view>{}(version) + (service ? 1 : 0);
    auto& slot = slots_[h % kSlots];
    // Every input is compared, because different targets can land in one slot. The service flag
    // keeps a service apart from a module of the same name with an empty version.
    if (slot.filled && slot.service == service && slot.shard_count == shard_count && slot.name == name &&
        slot.version == version) {
      return slot.shard;
    }
    const auto key = service ? fmt::format("service:{}", name) : fmt::format("module:{}:{}", name, version);
    slot.shard = hashed_shard(key, shard_count);
    slot.filled = true;
    slot.service = service;
    slot.shard_count = shard_count;
    slot.name.assign(name);
    slot.version.assign(version);
    return slot.shard;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    std::string name;
    std::string version;
    std::uint64_t shard_count = 0;
    std::uint64_t shard = 0;
    bool service = false;
    bool filled = false;
  };
  std::array<Slot, kSlots> slots_{};
};

}  // namespace

std::uint64_t shard_index(const MessageTarget& target, std::uint64_t shard_count) {
  thread_local ShardMemo memo;
  if (const auto* service = std::get_if<MessageTarget::Service>(&target.value)) {
    return memo.shard(true, service->name, {}, shard_count);
  }
  if (const auto* module = std::get_if<MessageTarget::Module>(&target.value)) {
    // The instance is left out: all instances of one name and version share a shard.
    return memo.shard(false, module->id.name, module->id.version, shard_count);
  }
  return 0;
}

// A total of 10000 gives 1250 per shard; 400 would give 50 and is raised to 100, so the shards
// together can hold more than the total asked for.
std::uint64_t shard_capacity_for(std::uint64_t total_queue_capacity) {
  return std::max(total_queue_capacity / kShardCount, kMinShardCapacity);
}

CoreError shard_full_error(std::uint64_t shard) {
  return CoreError::runtime(fmt::format("Backpressure: shard {} queue full", shard));
}

ShardedQueue::ShardedQueue(std::uint64_t shard_capacity, std::shared_ptr<DisconnectedHandlers> disconnected)
    : disconnected_(std::move(disconnected)), shard_capacity_(shard_capacity) {
  senders_.reserve(kShardCount);
  receivers_.reserve(kShardCount);
  // Pushing to both vectors in the same pass keeps index n of each on the same channel.
  for (std::size_t shard = 0; shard < kShardCount; ++shard) {
    auto [tx, rx] = bounded_channel<QueuedMessage>(static_cast<std::size_t>(shard_capacity));
    senders_.push_back(std::move(tx));
    receivers_.emplace_back(std::move(rx));
    shard_stats_[shard] = std::make_shared<ShardStats>();
  }
}

Result<void> ShardedQueue::enqueue(QueuedMessage message) const {
  // Checked before the shard is chosen, so messages for a module known to be gone take no queue
  // space. Other target kinds skip this test.
  if (const auto* module = std::get_if<MessageTarget::Module>(&message.target.value)) {
    if (disconnected_->contains(module->id)) {
      return fail(CoreError::runtime(fmt::format("Backpressure: handler {} disconnected", module->id.to_string())));
    }
  }
  // Must be computed before the message is moved into try_send.
  const auto shard = shard_index(message.target, kShardCount);
  auto sent = senders_[shard].try_send(std::move(message));
  if (sent) return {};
  // The refused message (and its reply sender) is dropped with the error.
  if (sent.error().kind == SendError<QueuedMessage>::Kind::Closed) {
    return fail(CoreError::runtime(fmt::format("Shard {} queue disconnected", shard)));
  }
  return fail(shard_full_error(shard));
}

std::optional<ShardReceiver> ShardedQueue::take_receiver(std::size_t shard) {
  if (shard >= receivers_.size()) return std::nullopt;
  // Leaves an empty optional behind, so a second call for the same shard returns nothing.
  return std::exchange(receivers_[shard], std::nullopt);
}

// Channel sizes are read one after another, so under traffic the sum is an estimate, not a
// snapshot.
std::uint64_t ShardedQueue::depth() const {
  std::uint64_t total = 0;
  for (const auto& tx : senders_) total += tx.size();
  return total;
}

}  // namespace kyr::core::message_bus
