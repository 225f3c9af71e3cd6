#pragma once
// Publishes the endpoint registry's events as system events of the host ("sys" source),
// each from a task of its own so that the registry never waits on the bus.
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoints/in_memory_endpoint_registry.hpp"
#include "core/event_bus/event_bus_service.hpp"

namespace kyr::core {

// The payload of one endpoint event; none when it cannot be written (nothing is published).
using EndpointEventEncoder = std::function<std::optional<std::vector<std::uint8_t>>(
    std::string_view topic, const std::string& endpoint_id, std::string_view reason)>;

// Writes each event as the `SystemEvent` of its kind, stamped with the current time.
EndpointEventEncoder system_event_encoder();

// The hook to hand to InMemoryEndpointRegistry::set_event_hook. Holds the bus weakly:
// after the bus is gone the hook publishes nothing. A failed publish is dropped.
endpoints::EndpointEventHook endpoint_event_hook(std::weak_ptr<EventBusService> bus,
                                                 boost::asio::any_io_executor executor,
                                                 EndpointEventEncoder encode);

}  // namespace kyr::core
