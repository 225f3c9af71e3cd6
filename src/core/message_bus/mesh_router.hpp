#pragma once
// What the bus's remote step needs of the node's mesh router: hand over a request that no
// local module can serve and get the remote handler's answer.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/errors/core_error.hpp"
#include "core/message_bus/bus_message.hpp"

namespace kyr::core::message_bus {

class MeshRouter {
 public:
  virtual ~MeshRouter() = default;

  // `service_key` is a service name, or "module:" followed by a module's display form.
  // Fails when no provider is found, the circuit is open, the transport fails or the
  // remote node reports an error. The caller bounds it with its own timeout and drops it
  // when that expires.
  virtual boost::asio::awaitable<Result<Response>> route_message(std::string service_key, BusMessage message) = 0;
};

}  // namespace kyr::core::message_bus
