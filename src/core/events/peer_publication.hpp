#pragma once
// The mesh transport's handler for events other nodes publish to this one: decodes the
// envelope and hands the event to this node's subscribers only, never onward.
#include <memory>

#include "core/events/event_bus.hpp"
#include "core/mesh/transport/mesh_transport.hpp"

namespace kyr::core {

// Peer events delivered at once by one handler; past it a publication is refused at once
// (the sender keeps an at-least-once event pending), so a flood queues nothing here.
inline constexpr std::size_t kMaxPeerDeliveriesInFlight = 256;

// Holds the bus weakly: a handler left in a transport's slot does not keep it alive. An
// envelope that does not decode or is larger than kMaxRemoteEventBytes, a bus that is
// gone, or a subscriber that did not take the event is answered with failure.
[[nodiscard]] std::shared_ptr<const mesh::EventPublicationHandler> peer_publication_handler(
    std::weak_ptr<EventBus> bus, std::size_t max_in_flight = kMaxPeerDeliveriesInFlight);

// Puts the bus's peer handler into the transport's event-publication slot (replacing one).
void install_event_publication_handler(mesh::MeshTransport& transport, const std::shared_ptr<EventBus>& bus);

}  // namespace kyr::core
