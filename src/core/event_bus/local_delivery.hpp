#pragma once
// Local delivery of one event to a snapshot of subscriptions: at most 500 deliveries in
// flight, each given 100 ms; a slow or failing subscriber is logged and counted false,
// never failing the publish.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/event_bus/event_handler.hpp"
#include "core/event_bus/subscription_id.hpp"

namespace kyr::core {

inline constexpr std::size_t kMaxDeliveriesInFlight = 500;
inline constexpr std::chrono::milliseconds kLocalDeliveryLimit{100};

using DeliverySnapshot = std::vector<std::pair<SubscriptionId, EventHandler>>;

// Whether the subscriber accepted the event. `encoded` is the event's encoded form when
// the publish made one. Module handlers are not served here: they go through the
// message bus, which sits above this area.
boost::asio::awaitable<bool> deliver_to_subscriber(SubscriptionId id, const EventHandler& handler,
                                                   std::shared_ptr<const Event> event,
                                                   std::shared_ptr<const std::vector<std::uint8_t>> encoded);

// Delivers to every entry concurrently; returns the number that succeeded.
boost::asio::awaitable<std::size_t> deliver_all(DeliverySnapshot snapshot, std::shared_ptr<const Event> event,
                                                std::shared_ptr<const std::vector<std::uint8_t>> encoded,
                                                std::size_t window = kMaxDeliveriesInFlight,
                                                std::chrono::milliseconds limit = kLocalDeliveryLimit);

}  // namespace kyr::core
