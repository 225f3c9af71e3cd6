#include "core/events/endpoint_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/endpoints/system_event_codec.hpp"
#include "core/formats/uuid.hpp"

namespace kyr::core {
namespace {

boost::asio::awaitable<void> publish_dropping_result(std::shared_ptr<EventBusService> bus, Event event) {
  (void)co_await bus->publish_system(std::move(event));
}

}  // namespace

EndpointEventEncoder system_event_encoder() {
  return [](std::string_view topic, const std::string& endpoint_id,
            std::string_view reason) -> std::optional<std::vector<std::uint8_t>> {
    // The registry's hook carries removals only; a registration carries its whole record
    // and is written by the registry itself.
    if (topic != endpoints::kEndpointRemovedTopic) return std::nullopt;
    return endpoints::encode_endpoint_removed(endpoints::system_event_seconds(std::chrono::system_clock::now()),
                                              endpoint_id, reason);
  };
}

endpoints::EndpointEventHook endpoint_event_hook(std::weak_ptr<EventBusService> bus,
                                                 boost::asio::any_io_executor executor,
                                                 EndpointEventEncoder encode) {
  return [bus = std::move(bus), executor = std::move(executor), encode = std::move(encode)](
             std::string_view topic, const std::string& endpoint_id, std::string_view reason) {
    auto live = bus.lock();
    if (!live || !encode) return;
    auto payload = encode(topic, endpoint_id, reason);
    if (!payload) return;
    Event event;
    event.topic = std::string(topic);
    event.source = ModuleId{"sys", "1.0.0", Uuid::new_v4().to_string()};
    event.timestamp = std::chrono::system_clock::now();
    event.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(*payload));
    boost::asio::co_spawn(executor, publish_dropping_result(std::move(live), std::move(event)),
                          boost::asio::detached);
  };
}

}  // namespace kyr::core
