#pragma once
// The receiving side of a remote service call: a ServiceRequest for a service the
// transport has no named handler for is delivered to this node's bus.
//
// The request travels under the sender `mesh-node@0.0.0/{sending node's id}` (the wire
// names no module; the id is the one the connection's handshake authenticated), without a
// second capability check (the sending node made it), and is delivered here only: it is
// never passed on to another node, so a request cannot bounce between nodes. A service
// (or a "module:{id}" key) without a provider that has a handler here is answered with the
// error "No provider for service {} on node {}".
#include <memory>
#include <string>

#include "core/mesh/transport/mesh_transport.hpp"
#include "core/types/duration.hpp"

namespace kyr::core::message_bus {
class AsyncMessageBus;
}  // namespace kyr::core::message_bus

namespace kyr::core::mesh_routing {

inline constexpr std::string_view kPeerSenderName = "mesh-node";
inline constexpr std::string_view kPeerSenderVersion = "0.0.0";
// How long a delivered request may take here: the sending transport's own request limit.
inline constexpr Duration kPeerRequestTimeout{30, 0};

// The handler itself. It holds the bus weakly: a bus that is gone answers as one without
// providers. Never throws.
[[nodiscard]] std::shared_ptr<const mesh::MessageHandler> make_service_request_handler(
    std::weak_ptr<message_bus::AsyncMessageBus> bus, std::string node_id, Duration timeout = kPeerRequestTimeout);

// Installs it as `transport`'s default service handler; `node_id` is this node's.
void install_service_request_handler(mesh::MeshTransport& transport, const std::shared_ptr<message_bus::AsyncMessageBus>& bus,
                                     std::string node_id, Duration timeout = kPeerRequestTimeout);

}  // namespace kyr::core::mesh_routing
