#pragma once
// Event: one published event. Copies share the payload bytes and the publisher's context.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event_bus/delivery_guarantee.hpp"
#include "core/event_bus/request_context.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core {

struct Event {
  std::string topic;
  ModuleId source;
  std::optional<std::string> correlation_id;
  std::optional<std::string> idempotency_key;
  std::chrono::system_clock::time_point timestamp;
  std::shared_ptr<const std::vector<std::uint8_t>> payload;  // never null once built
  std::shared_ptr<const RequestContext> context;             // may be null
  std::optional<std::array<std::uint8_t, 16>> trace_id;
  std::optional<std::array<std::uint8_t, 8>> span_id;
  std::optional<std::array<std::uint8_t, 8>> parent_span_id;
  DeliveryGuarantee delivery_guarantee = DeliveryGuarantee::AtMostOnce;
};

}  // namespace kyr::core
