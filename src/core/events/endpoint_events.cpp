/*
 * Turns an endpoint registry callback into a host event and starts its publish as a detached
 * coroutine.
 */
#include "core/events/endpoint_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/event_bus/system_event_source.hpp"

namespace kyr::core {
namespace {

// Parameters are taken by value: the coroutine's frame then owns the event and keeps the bus alive
// until the publish ends.
boost::asio::awaitable<void> publish_dropping_result(std::shared_ptr<EventBusService> bus, Event event) {
  (void)co_await bus->publish_system(std::move(event));
}

}  // namespace

endpoints::EndpointEventHook endpoint_event_hook(std::weak_ptr<EventBusService> bus,
                                                 boost::asio::any_io_executor executor) {
  return [bus = std::move(bus), executor = std::move(executor)](std::string_view topic,
                                                                std::vector<std::uint8_t> payload) {
    auto live = bus.lock();
    if (!live) return;
    // The context stays unset, which is_system_event requires together with the host's source.
    Event event;
    event.topic = std::string(topic);
    event.source = system_event_source();
    event.timestamp = std::chrono::system_clock::now();
    event.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
    boost::asio::co_spawn(executor, publish_dropping_result(std::move(live), std::move(event)),
                          boost::asio::detached);
  };
}

}  // namespace kyr::core
