#pragma once
// A bus message and a handler's answer as one node hands them to another, and back. The
// class code and the optional time travel as the bus message's flag and time to live; the
// header map does not travel.
#include "core/mesh/transport/mesh_message.hpp"
#include "core/message_bus/bus_message.hpp"

namespace kyr::core::mesh_routing {

[[nodiscard]] mesh::ServiceMessage to_service_message(const message_bus::BusMessage& message);
// Takes the payload over without copying it.
[[nodiscard]] message_bus::BusMessage to_bus_message(mesh::ServiceMessage message);

// A deferred answer carries no token or delay on the bus, so it travels with none.
[[nodiscard]] mesh::ServiceResult to_service_result(const message_bus::Response& response);
[[nodiscard]] message_bus::Response to_response(mesh::ServiceResult result);

}  // namespace kyr::core::mesh_routing
