/*
 * Answers service requests from other nodes by delivering them to the local bus. The installed
 * handler starts serve_guarded for each request, which turns standard exceptions into an error
 * answer; serve, inside it, picks the target, waits for the bus and converts its answer. Both
 * coroutines take their arguments by value, because their frames must own what is read after a
 * suspension.
 */
#include "core/mesh_routing/service_request_handler.hpp"

#include <fmt/format.h>

#include <exception>
#include <string_view>
#include <utility>

#include "core/log/log.hpp"
#include "core/mesh_routing/service_message_codec.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/types/parse_module_id.hpp"

namespace kyr::core::mesh_routing {

namespace {

constexpr std::string_view kTarget = "kyr_core::mesh::routing::receiver";
constexpr std::string_view kModulePrefix = "module:";

// Cuts the 7 characters of "module:" off a module key and parses the rest as a module id; a plain
// name such as "billing" becomes a service target unchanged.
MessageTarget target_of(const std::string& service) {
  if (std::string_view(service).starts_with(kModulePrefix)) {
    return MessageTarget::module(
        parse_module_id(std::string_view(service).substr(kModulePrefix.size()), MissingInstance::Empty));
  }
  return MessageTarget::service(service);
}

using Answer = std::expected<mesh::ServiceResult, std::string>;

boost::asio::awaitable<Answer> serve(std::weak_ptr<message_bus::AsyncMessageBus> weak_bus, std::string node_id,
                                     Duration timeout, mesh::ServiceRequest request, std::string peer_node_id) {
  const auto no_provider = [&] {
    return std::unexpected(fmt::format("No provider for service {} on node {}", request.service, node_id));
  };
  // The strong pointer stays in the frame until the answer is back, so the bus cannot be destroyed
  // while it works on this request.
  auto bus = weak_bus.lock();
  if (!bus) co_return no_provider();
  ModuleId sender{std::string(kPeerSenderName), std::string(kPeerSenderVersion), std::move(peer_node_id)};
  // target_of only reads the name, and below just request.message is moved: no_provider still
  // needs request.service after the wait.
  auto target = target_of(request.service);
  auto answer = co_await bus->deliver_local_request(std::move(sender), std::move(target),
                                                    to_bus_message(std::move(request.message)), timeout);
  if (!answer) {
    if (answer.error().kind() == CoreError::Kind::Registry) {
      // The peer is told only that none serves here; the log keeps why.
      KYR_LOG_DEBUG(kTarget, "No local provider for a peer's request",
                    {{"service", request.service}, {"error", answer.error().to_string()}});
      co_return no_provider();
    }
    // Failures of any other kind reach the peer with their own text.
    co_return std::unexpected(answer.error().to_string());
  }
  co_return to_service_result(*answer);
}

// Only the bus is reached from here; nothing it throws may reach the transport's loop.
boost::asio::awaitable<Answer> serve_guarded(std::weak_ptr<message_bus::AsyncMessageBus> bus, std::string node_id,
                                             Duration timeout, mesh::ServiceRequest request, std::string peer_node_id) {
  try {
    co_return co_await serve(std::move(bus), std::move(node_id), timeout, std::move(request), std::move(peer_node_id));
  } catch (const std::exception& e) {
    // The exception's text stays in this node's log; the peer gets the fixed message below.
    KYR_LOG_ERROR(kTarget, "Service request delivery failed", {{"error", std::string(e.what())}});
  }
  co_return std::unexpected(std::string("Internal error delivering service request"));
}

}  // namespace

std::shared_ptr<const mesh::MessageHandler> make_service_request_handler(std::weak_ptr<message_bus::AsyncMessageBus> bus,
                                                                         std::string node_id, Duration timeout) {
  // Not a coroutine: the arguments are copied into the frame of serve_guarded.
  return std::make_shared<const mesh::MessageHandler>(
      [bus = std::move(bus), node_id = std::move(node_id), timeout](mesh::ServiceRequest request,
                                                                    std::string peer_node_id) {
        // The handler can serve many requests, so bus and node_id are copied for each call and
        // only the request's own arguments are moved.
        return serve_guarded(bus, node_id, timeout, std::move(request), std::move(peer_node_id));
      });
}

void install_service_request_handler(mesh::MeshTransport& transport,
                                     const std::shared_ptr<message_bus::AsyncMessageBus>& bus, std::string node_id,
                                     Duration timeout) {
  // The shared pointer turns into a weak one here, so the installed handler does not keep the bus
  // alive.
  transport.set_default_service_handler(make_service_request_handler(bus, std::move(node_id), timeout));
}

}  // namespace kyr::core::mesh_routing
