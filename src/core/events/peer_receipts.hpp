#pragma once
// Receipts of exactly-once events other nodes sent here: a resend of an event already taken
// is recognised and not delivered again. A receipt names the sending node as the transport
// authenticated it, so no node can claim another's events in advance. Each receipt lives one day; the table holds a
// bounded number, the oldest making room first (a resend comes within seconds of its
// first send, so only receipts long past their use are given up).
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/async/clock.hpp"
#include "core/event_bus/event.hpp"

namespace kyr::core {

inline constexpr std::size_t kMaxPeerReceipts = 100000;
inline constexpr std::chrono::seconds kPeerReceiptLifetime{86400};

class PeerReceipts {
 public:
  explicit PeerReceipts(std::shared_ptr<Clock> clock, std::size_t capacity = kMaxPeerReceipts)
      : clock_(std::move(clock)), capacity_(capacity) {}

  // Records the receipt of (sender, the event's source, its idempotency key): true when
  // none was held, false for a repeat. Thread-safe.
  bool take(std::string_view sender, const Event& event);
  [[nodiscard]] std::size_t size() const;

 private:
  std::shared_ptr<Clock> clock_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  // Keyed by a digest, so a peer's long keys cost the table a fixed size each.
  std::unordered_map<std::string, Clock::TimePoint> expiry_;
  std::deque<std::pair<Clock::TimePoint, std::string>> order_;  // by expiry, oldest first
};

}  // namespace kyr::core
