#include "core/events/peer_publication.hpp"

#include "core/events/event_codec.hpp"
#include "core/log/log.hpp"

namespace kyr::core {

namespace {

constexpr std::string_view kTarget = "kyr_core::event_bus";

boost::asio::awaitable<mesh::HandlerOutcome> receive(std::weak_ptr<EventBus> weak,
                                                     std::shared_ptr<const std::vector<std::uint8_t>> envelope) {
  auto bus = weak.lock();
  if (!bus) co_return mesh::HandlerOutcome{false, std::string("Event bus is not running")};
  if (!envelope) co_return mesh::HandlerOutcome{false, std::string("Empty event envelope")};
  auto event = deserialize_event(*envelope);
  if (!event) {
    KYR_LOG_WARN(kTarget, "Failed to deserialize event from peer", {{"error", event.error().to_string()}});
    co_return mesh::HandlerOutcome{false, event.error().to_string()};
  }
  co_await bus->deliver_from_peer(std::move(*event));
  co_return mesh::HandlerOutcome{true, std::nullopt};
}

}  // namespace

boost::asio::awaitable<void> EventBus::deliver_from_peer(Event event) {
  auto shared = std::make_shared<const Event>(std::move(event));
  std::vector<SubscriptionId> matching;
  {
    auto trie = co_await topic_trie_->read();
    matching = trie->lookup(shared->topic);
  }
  if (!matching.empty()) co_await deliver_locally(std::move(shared), std::move(matching));
}

std::shared_ptr<const mesh::EventPublicationHandler> peer_publication_handler(std::weak_ptr<EventBus> bus) {
  return std::make_shared<const mesh::EventPublicationHandler>(
      [bus](std::shared_ptr<const std::vector<std::uint8_t>> envelope) { return receive(bus, std::move(envelope)); });
}

}  // namespace kyr::core
