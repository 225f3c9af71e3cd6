#pragma once
// The mesh transport's handler for events other nodes publish to this one: decodes the
// envelope and hands the event to this node's subscribers only.
#include <memory>

#include "core/events/event_bus.hpp"
#include "core/mesh/transport/mesh_transport.hpp"

namespace kyr::core {

// Holds the bus weakly: a handler left in a transport's slot does not keep it alive. An
// envelope that does not decode, or a bus that is gone, is answered with failure.
[[nodiscard]] std::shared_ptr<const mesh::EventPublicationHandler> peer_publication_handler(std::weak_ptr<EventBus> bus);

}  // namespace kyr::core
