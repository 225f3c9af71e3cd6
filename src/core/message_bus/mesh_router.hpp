#pragma once
// What the buses need of the node's mesh router: hand over a request that no local module
// can serve and get the remote handler's answer, and reach the node-to-node transport.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/message_bus/bus_message.hpp"
#include "core/mesh/transport/mesh_transport.hpp"

namespace kyr::core::message_bus {

class MeshRouter {
 public:
  virtual ~MeshRouter() = default;

  // `service_key` is a service name, or "module:" followed by a module's display form.
  // Fails when no provider is found, the circuit is open, the transport fails, the
  // remote node reports an error or `deadline` (the caller's, on the steady clock) passes
  // first. A caller may also drop it when its own timeout expires.
  virtual boost::asio::awaitable<Result<Response>> route_message(std::string service_key, BusMessage message,
                                                                 std::chrono::steady_clock::time_point deadline) = 0;

  // Stops the router's own tasks and returns when they are done (at most 5 s for its
  // health check). Never fails.
  virtual boost::asio::awaitable<void> shutdown() { co_return; }

  // The transport the router sends through; none for a router without node-to-node links.
  [[nodiscard]] virtual std::shared_ptr<mesh::MeshTransport> transport() const { return nullptr; }
};

}  // namespace kyr::core::message_bus
