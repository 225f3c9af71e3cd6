#pragma once
// Publishes the endpoint registry's events as system events of the host (under its one identity),
// each from a task of its own so that the registry never waits on the bus.
#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "core/endpoints/in_memory_endpoint_registry.hpp"
#include "core/event_bus/event_bus_service.hpp"

namespace kyr::core {

// The hook to hand to InMemoryEndpointRegistry::set_event_hook. Holds the bus weakly:
// after the bus is gone the hook publishes nothing. A failed publish is dropped.
endpoints::EndpointEventHook endpoint_event_hook(std::weak_ptr<EventBusService> bus,
                                                 boost::asio::any_io_executor executor);

}  // namespace kyr::core
