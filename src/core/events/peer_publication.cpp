/*
 * Turns an encoded event from another node into a delivery to this node's subscribers, and the
 * result into an answer for the sender. The handler checks the bus, the envelope's size and a free
 * slot before it decodes anything, so a refusal costs little. The bus then filters repeats of
 * exactly-once events and delivers under a retry policy picked by the event's guarantee. Calls of
 * one handler share an in-flight counter.
 */
#include "core/events/peer_publication.hpp"

#include <fmt/format.h>

#include <atomic>

#include "core/events/event_codec.hpp"
#include "core/log/log.hpp"

namespace kyr::core {

namespace {

constexpr std::string_view kTarget = "kyr_core::event_bus";

// One slot of the handler's in-flight count, given back however the delivery ends.
class InFlightSlot {
 public:
  InFlightSlot(std::shared_ptr<std::atomic<std::size_t>> count, std::size_t limit) : count_(std::move(count)) {
    // fetch_add returns the count before this call: with limit 256, a caller that sees 255 gets
    // the last slot, and one that sees 256 takes its increment back. Adding before checking keeps
    // two callers from both taking the last slot.
    held_ = count_->fetch_add(1) < limit;
    if (!held_) count_->fetch_sub(1);
  }
  ~InFlightSlot() {
    if (held_) count_->fetch_sub(1);
  }
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
  bool held_ = false;
};

boost::asio::awaitable<mesh::HandlerOutcome> receive(std::weak_ptr<EventBus> weak,
                                                     std::shared_ptr<std::atomic<std::size_t>> in_flight,
                                                     std::size_t limit,
                                                     std::shared_ptr<const std::vector<std::uint8_t>> envelope,
                                                     std::string sender) {
  // This strong reference keeps the bus alive across the awaited delivery, until the coroutine
  // ends.
  auto bus = weak.lock();
  if (!bus) co_return mesh::HandlerOutcome{false, std::string("Event bus is not running")};
  if (!envelope) co_return mesh::HandlerOutcome{false, std::string("Empty event envelope")};
  if (envelope->size() > kMaxRemoteEventBytes) {
    co_return mesh::HandlerOutcome{false, CoreError::request_too_large(envelope->size(), kMaxRemoteEventBytes).to_string()};
  }
  // Has to stay a named local: the slot is held through the await below and given back on
  // whichever return is taken.
  const InFlightSlot slot(std::move(in_flight), limit);
  if (!slot.held()) {
    KYR_LOG_WARN(kTarget, "Too many peer events in delivery, refusing one", {{"limit", static_cast<std::uint64_t>(limit)}});
    co_return mesh::HandlerOutcome{false, std::string("Event bus busy")};
  }
  auto event = deserialize_event(*envelope);
  if (!event) {
    KYR_LOG_WARN(kTarget, "Failed to deserialize event from peer", {{"error", event.error().to_string()}});
    co_return mesh::HandlerOutcome{false, event.error().to_string()};
  }
  if (!co_await bus->deliver_from_peer(std::move(*event), std::move(sender))) {
    co_return mesh::HandlerOutcome{false, std::string("Not every subscriber took the event")};
  }
  co_return mesh::HandlerOutcome{true, std::nullopt};
}

}  // namespace

boost::asio::awaitable<bool> EventBus::deliver_from_peer(Event event, std::string sender) {
  if (event.delivery_guarantee == DeliveryGuarantee::ExactlyOnce) {
    if (!event.idempotency_key) {
      KYR_LOG_WARN(kTarget, "Exactly-once event from peer without idempotency key dropped",
                   {{"topic", event.topic}, {"source_node", sender}});
      co_return true;  // a resend would be refused the same way
    }
    // The receipt is recorded before delivery, so a repeat that arrives while the first copy is
    // still being delivered is dropped too.
    if (!peer_receipts_.take(sender, event)) {
      KYR_LOG_DEBUG(kTarget, "Exactly-once event from peer already received, dropping repeat",
                    {{"topic", event.topic}, {"idempotency_key", *event.idempotency_key}, {"source_node", sender}});
      co_return true;
    }
  }
  const auto policy =
      event.delivery_guarantee == DeliveryGuarantee::AtLeastOnce ? RetryPolicy::at_least_once() : RetryPolicy{};
  // Read here because the next line moves the event away.
  const auto exactly_once = event.delivery_guarantee == DeliveryGuarantee::ExactlyOnce;
  auto shared = std::make_shared<const Event>(std::move(event));
  auto subscribers = co_await local_subscribers(shared->topic);
  // A topic without subscribers here counts as taken, which keeps the sender from resending to
  // nobody.
  if (subscribers->empty()) co_return true;
  const auto all_took = co_await deliver_locally(std::move(shared), std::move(subscribers), policy);
  // Once held, an exactly-once event is never delivered here again, so a resend cannot help.
  co_return exactly_once || all_took;
}

std::shared_ptr<const mesh::EventPublicationHandler> peer_publication_handler(std::weak_ptr<EventBus> bus,
                                                                               std::size_t max_in_flight) {
  // Made outside the lambda so that its calls share one counter; a second handler for the same bus
  // would count separately.
  auto in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  return std::make_shared<const mesh::EventPublicationHandler>(
      [bus, in_flight, max_in_flight](std::shared_ptr<const std::vector<std::uint8_t>> envelope, std::string sender) {
        return receive(bus, in_flight, max_in_flight, std::move(envelope), std::move(sender));
      });
}

void install_event_publication_handler(mesh::MeshTransport& transport, const std::shared_ptr<EventBus>& bus) {
  transport.set_event_publication_handler(peer_publication_handler(bus));
}

}  // namespace kyr::core
