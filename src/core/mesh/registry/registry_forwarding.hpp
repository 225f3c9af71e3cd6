#pragma once
// A worker's registry traffic to the control plane: module lookups (kind 8) and
// registry writes (kind 9), each tried on the control-plane peers one after the other.
// Every exchange is bounded in time; a peer that does not answer in time counts as a
// failure on the transport's breaker for it and loses its connection, so no late reply
// can answer a later request. A reply whose echoed correlation id is not the one sent
// is an invalid message from that peer.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/mesh/transport/transport_error.hpp"
#include "core/mesh/transport/mesh_message.hpp"
#include "core/types/module_id.hpp"
#include "core/types/module_metadata.hpp"

namespace kyr::core::mesh {

class CapnpTransport;

namespace registry {

// One control-plane peer as the forwarding reaches it. Implementations must not throw.
class RegistryPeerLink {
 public:
  virtual ~RegistryPeerLink() = default;
  // Whether the breaker for `peer` admits a request now; the refusal's display text.
  virtual ResultOf<void, std::string> allow(const std::string& peer) = 0;
  // Connection, one request frame of `kind` and its reply within `timeout`, with the
  // breaker told the outcome (a reply is a success, a transport failure a failure).
  virtual boost::asio::awaitable<TransportResult<Bytes>> exchange(std::string peer, std::uint8_t kind, Bytes body,
                                                                  std::chrono::milliseconds timeout) = 0;
};

// The node's own transport as the link.
[[nodiscard]] std::shared_ptr<RegistryPeerLink> transport_peer_link(std::shared_ptr<CapnpTransport> transport);

struct RegistryForwardingLimits {
  std::chrono::milliseconds query_timeout{2000};   // per peer
  std::chrono::milliseconds write_timeout{10000};  // per peer
};

// Success once a peer accepted the write; otherwise the display text of the last
// peer's failure, or "No control plane peers available".
boost::asio::awaitable<ResultOf<void, std::string>> forward_registry_write(std::vector<std::string> peers,
                                                                           std::string payload,
                                                                           std::shared_ptr<RegistryPeerLink> link,
                                                                           RegistryForwardingLimits limits = {});

// The record of the first peer that has it; none when no peer supplied one. Fails only
// with "Failed to serialize module_id: {}" or "Failed to deserialize metadata: {}".
boost::asio::awaitable<ResultOf<std::optional<ModuleMetadata>, std::string>> query_control_plane_registry(
    ModuleId module_id, std::vector<std::string> peers, std::shared_ptr<RegistryPeerLink> link,
    RegistryForwardingLimits limits = {});

}  // namespace registry
}  // namespace kyr::core::mesh
