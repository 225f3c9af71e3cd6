// The joining node's requests to its seed peers.
#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/cluster/system_messages.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/mesh/transport/deadline.hpp"

namespace kyr::core::mesh {

boost::asio::awaitable<void> send_cluster_join_requests(MeshNode& node, const std::vector<std::string>& peers,
                                                        std::uint64_t attempt) {
  constexpr std::string_view kTarget = "kyr_core::mesh";
  auto transport = node.capnp_transport();
  // Without a transport there is no way to reach a peer, so the round ends silently.
  if (!transport) co_return;
  auto payload = encode_cluster_join_request({node.id(), endpoint_text(node.config().listen_addr)});
  if (!payload) {
    KYR_LOG_WARN(kTarget, fmt::format("Failed to encode join request of node {}: {}", node.id(), payload.error().to_string()));
    co_return;
  }
  KYR_LOG_INFO(kTarget, fmt::format("Node {} sending join requests to {} seed peers (attempt {})", node.id(), peers.size(),
                                    attempt));
  for (const auto& peer : peers) {
    // A fresh message per request: each carries its own correlation id.
    auto sent = co_await within(transport->send_mesh_message(peer, cluster_join_message(node.id(), *payload)),
                                node.config().timings.join_reply_timeout);
    // An empty outer result means the reply wait ran out; an inner error is the transport's own.
    // Both are only logged, so one dead peer does not keep the rest from being asked.
    if (!sent) {
      KYR_LOG_WARN(kTarget, fmt::format("Failed to send join request to {} (attempt {}): {}", peer, attempt,
                                        TransportError::timeout().to_string()));
    } else if (!*sent) {
      KYR_LOG_WARN(kTarget,
                   fmt::format("Failed to send join request to {} (attempt {}): {}", peer, attempt, sent->error().to_string()));
    } else {
      KYR_LOG_INFO(kTarget, fmt::format("Join request sent successfully to {}", peer));
    }
  }
}

}  // namespace kyr::core::mesh
