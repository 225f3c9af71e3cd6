#pragma once
// The "orders.*" subscriber and the "orders.created" event that the cross-node event tests
// publish between nodes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/formats/uuid.hpp"
#include "core/event_bus/event.hpp"
#include "core/types/subscription_metadata.hpp"

namespace kyr::core::testing {

inline SubscriptionMetadata orders_subscriber_on(std::string node) {
  SubscriptionMetadata s;
  s.id = Uuid::new_v4().as_bytes();
  s.module_id = ModuleId{"sub", "1.0.0", ""};
  s.topic_pattern = "orders.*";
  s.node_id = std::move(node);
  return s;
}

inline Event orders_event(DeliveryGuarantee g, std::optional<std::string> key = std::nullopt,
                          std::size_t payload_bytes = 3) {
  Event e;
  e.topic = "orders.created";
  e.source = ModuleId{"pub", "1.0.0", "i1"};
  e.timestamp = std::chrono::system_clock::now();
  e.payload = std::make_shared<const std::vector<std::uint8_t>>(payload_bytes, std::uint8_t{7});
  e.delivery_guarantee = g;
  e.idempotency_key = std::move(key);
  return e;
}

}  // namespace kyr::core::testing
