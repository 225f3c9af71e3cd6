#pragma once
// Local delivery of one event to a snapshot of subscriptions: at most 500 deliveries in
// flight, each given 100 ms; a slow or failing subscriber is logged and counted false,
// never failing the publish.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async/sharded_map.hpp"
#include "core/event_bus/event_handler.hpp"
#include "core/event_bus/subscription_id.hpp"
#include "core/events/event_bus_metrics.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/message_bus/message_bus.hpp"

namespace kyr::core {

inline constexpr std::size_t kMaxDeliveriesInFlight = 500;
inline constexpr std::chrono::milliseconds kLocalDeliveryLimit{100};

// What one publisher may send to the module subscribers of one snapshot, as the bus's
// capability caches decided it at one generation of theirs.
struct ModuleAdmissions {
  ModuleId sender;
  message_bus::RequiresList declared;
  std::uint64_t generation = 0;
  // Per entry: the module's hash, and whether the sender was admitted to it (false for
  // entries that are no module and for refusals, which are decided again each time).
  std::vector<std::size_t> hashes;
  std::vector<bool> admitted;
};

// A snapshot's kept admissions; a copied or moved snapshot starts without any.
class AdmissionSlot {
 public:
  AdmissionSlot() = default;
  AdmissionSlot(const AdmissionSlot&) noexcept {}
  AdmissionSlot& operator=(const AdmissionSlot&) noexcept { return *this; }

  [[nodiscard]] std::shared_ptr<const ModuleAdmissions> load() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  void store(std::shared_ptr<const ModuleAdmissions> admissions) const {
    std::lock_guard lock(mutex_);
    kept_.swap(admissions);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const ModuleAdmissions> kept_;
};

using DeliveryEntry = std::pair<SubscriptionId, std::shared_ptr<const EventHandler>>;

// The subscribers one publish reaches. Publishes to a topic share its snapshot, and with
// it the admissions of their publisher to its modules.
struct DeliverySnapshot : std::vector<DeliveryEntry> {
  using std::vector<DeliveryEntry>::vector;
  AdmissionSlot admissions;
};

// This node's subscribers of a topic, as the last lookup found them, so that publishing
// again to a topic skips the trie and the table. Any change of a subscription clears it;
// a lookup that began before the change is not stored, so a hit is always what a fresh
// lookup would give. Bounded: topics come from modules.
class DeliveryCache {
 public:
  static constexpr std::size_t kMaxTopics = 1024;
  static constexpr std::size_t kMaxEntries = 1u << 16;  // subscribers over all topics
  static constexpr std::size_t kMaxTopicBytes = 256;     // longer ones are looked up each time

  // The cached subscribers, or null and the generation to store a fresh lookup under.
  [[nodiscard]] std::shared_ptr<const DeliverySnapshot> find(std::string_view topic, std::uint64_t& generation) const;
  // Kept unless a subscription changed since `generation` was read.
  void store(std::uint64_t generation, std::string_view topic, std::shared_ptr<const DeliverySnapshot> snapshot);
  // After a subscription changed, once every table shows the change.
  void invalidate();

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::size_t entries_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const DeliverySnapshot>, StringKeyHash, std::equal_to<>> by_topic_;
};

// What a delivery reaches besides the subscriber: the bus that carries module deliveries
// (none: module subscribers fail) and the metrics set, when one is attached. `handlers`
// is that bus when it is the host's own: the host's events go straight to the module's
// handler, since the host is no registered module the bus's sender rules could admit.
struct DeliveryServices {
  std::shared_ptr<message_bus::MessageBus> message_bus;
  std::shared_ptr<EventBusMetrics> metrics;
  std::shared_ptr<message_bus::AsyncMessageBus> handlers;
};

// Whether the subscriber accepted the event. `encoded` is the event's encoded form when
// the publish made one; a module delivery without it encodes the event itself.
boost::asio::awaitable<bool> deliver_to_subscriber(SubscriptionId id, const EventHandler& handler,
                                                   std::shared_ptr<const Event> event,
                                                   std::shared_ptr<const std::vector<std::uint8_t>> encoded,
                                                   DeliveryServices services = {});

// How often one subscriber is tried: the at-least-once policy gives three attempts with
// pauses of 10 ms, then 20 ms (growing by 2x, at most 1 s); the default tries once.
struct RetryPolicy {
  std::uint32_t max_attempts = 1;
  std::uint64_t base_delay_ms = 10;
  std::uint64_t max_delay_ms = 1000;
  double multiplier = 2.0;

  static constexpr RetryPolicy at_least_once() { return RetryPolicy{3, 10, 1000, 2.0}; }
  // The pause after the `failures`-th failure (1-based), in whole milliseconds.
  [[nodiscard]] std::uint64_t delay_ms(std::uint32_t failures) const;
};

// Delivers to every entry concurrently; returns the number that succeeded. Each attempt
// gets `limit`; a failed one is retried as `policy` says.
boost::asio::awaitable<std::size_t> deliver_all(std::shared_ptr<const DeliverySnapshot> snapshot,
                                                std::shared_ptr<const Event> event,
                                                std::shared_ptr<const std::vector<std::uint8_t>> encoded,
                                                DeliveryServices services = {},
                                                std::size_t window = kMaxDeliveriesInFlight,
                                                std::chrono::milliseconds limit = kLocalDeliveryLimit,
                                                RetryPolicy policy = {});

}  // namespace kyr::core
