#include "core/events/peer_receipts.hpp"

#include <fmt/format.h>

#include "core/events/event_codec.hpp"
#include "core/security/blake3.hpp"

namespace kyr::core {

bool PeerReceipts::take(std::string_view sender, const Event& event) {
  const auto source = encoded_source(event.source);
  const auto& key = event.idempotency_key.value_or("");
  // Lengths first, so no sender/source/key split can stand for another.
  const auto digest =
      security::blake3_hex(fmt::format("{}:{}{}:{}{}", sender.size(), sender, source.size(), source, key));
  const auto now = clock_->now();
  std::lock_guard lock(mutex_);
  while (!order_.empty()) {
    if (order_.front().first > now && expiry_.size() < capacity_) break;
    const auto it = expiry_.find(order_.front().second);
    // A key taken again after expiring has a later entry of its own further back.
    if (it != expiry_.end() && it->second == order_.front().first) expiry_.erase(it);
    order_.pop_front();
  }
  if (const auto it = expiry_.find(digest); it != expiry_.end() && it->second > now) return false;
  const auto until = now + kPeerReceiptLifetime;
  expiry_.insert_or_assign(digest, until);
  order_.emplace_back(until, digest);
  return true;
}

std::size_t PeerReceipts::size() const {
  std::lock_guard lock(mutex_);
  return expiry_.size();
}

}  // namespace kyr::core
