#pragma once
// Ends the subscriptions of a module that is being unloaded, so that no publish pays a
// delivery to an instance that is gone, nor delivers twice to one loaded again under the
// same id.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "core/event_bus/event_bus_service.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core {

// Lists and unsubscribes every ordinary subscription `module` holds on `bus`, under the
// module's own identity, so the bus's ownership rules apply unchanged. Returns the number
// removed; a refusal by the bus is logged at DEBUG and removes nothing more. A null bus
// removes nothing.
boost::asio::awaitable<std::size_t> unsubscribe_module(std::shared_ptr<EventBusService> bus, ModuleId module);

}  // namespace kyr::core
