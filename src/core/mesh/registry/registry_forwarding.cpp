/*
 * Tries a registry write or a module lookup on the control-plane peers one after the other until
 * one gives a usable answer. For each peer the loops ask the link whether the circuit breaker
 * admits a request, encode the message under a fresh correlation id, exchange it and then check
 * the reply layer by layer: transport, decoding, id, content. The link handles the connection and
 * tells the breaker the outcome, so the loops do not. A write ends with success or the last
 * failure; a lookup ends with a record or none, and peers that cannot be reached do not make it an
 * error.
 */
#include "core/mesh/registry/registry_forwarding.hpp"

#include <fmt/format.h>

#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/mesh/transport/wire_format.hpp"
#include "core/types/module_metadata_json.hpp"
#include "core/types/module_records_json.hpp"

namespace kyr::core::mesh::registry {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kyr_core::mesh";
constexpr std::string_view kTransportTarget = "kyr_core::mesh::transport::capnp";

class TransportPeerLink final : public RegistryPeerLink {
 public:
  explicit TransportPeerLink(std::shared_ptr<CapnpTransport> transport) : transport_(std::move(transport)) {}

  ResultOf<void, std::string> allow(const std::string& peer) override {
    auto allowed = transport_->circuit_breaker().allow_request(peer);
    if (!allowed) return fail(allowed.error().to_string());
    return {};
  }

  asio::awaitable<TransportResult<Bytes>> exchange(std::string peer, std::uint8_t kind, Bytes body,
                                                   std::chrono::milliseconds timeout) override {
    // The peer would refuse the frame and drop the connection; refuse it here.
    if (body.size() > transport_->config().max_message_size) {
      co_return std::unexpected(TransportError::message_too_large(body.size()));
    }
    // This refusal and the size check above return before the breaker is told anything, so neither
    // counts against the peer.
    if (transport_->is_peer_blocked(peer)) {
      co_return std::unexpected(
          TransportError::connection_failed(fmt::format("Peer {} is blocked for partition testing", peer)));
    }
    auto& breaker = transport_->circuit_breaker();
    auto connection = co_await transport_->get_connection(peer);
    if (!connection) {
      breaker.record_failure(peer);
      co_return std::unexpected(connection.error());
    }
    // A deadline closes the connection (the request's own rule).
    auto reply = co_await transport_->request(*connection, kind, body, timeout);
    if (!reply) {
      breaker.record_failure(peer);
      co_return std::unexpected(reply.error());
    }
    breaker.record_success(peer);
    co_return std::move(*reply);
  }

 private:
  std::shared_ptr<CapnpTransport> transport_;
};

// Gives the breaker's refusal the text of a transport connection error, so it reads like the other
// failures kept in last_error.
std::string breaker_text(const std::string& peer, const std::string& error) {
  return TransportError::connection_failed(fmt::format("Circuit breaker open for {}: {}", peer, error)).to_string();
}

}  // namespace

std::shared_ptr<RegistryPeerLink> transport_peer_link(std::shared_ptr<CapnpTransport> transport) {
  return std::make_shared<TransportPeerLink>(std::move(transport));
}

asio::awaitable<ResultOf<void, std::string>> forward_registry_write(std::vector<std::string> peers, std::string payload,
                                                                    std::shared_ptr<RegistryPeerLink> link,
                                                                    RegistryForwardingLimits limits) {
  // Overwritten by each failing peer, so only the last one's text comes back; it is still empty
  // after the loop only when `peers` was empty.
  std::optional<std::string> last_error;
  for (const auto& peer : peers) {
    std::string failure;
    if (auto allowed = link->allow(peer); !allowed) {
      KYR_LOG_WARN(kTransportTarget, "Circuit breaker OPEN for registry write - fast-failing",
                   {{"target", peer}, {"error", allowed.error()}});
      failure = breaker_text(peer, allowed.error());
    } else {
      // New for each peer, so a reply that belongs to an earlier request cannot pass the
      // comparison below.
      const std::string correlation_id = Uuid::new_v4().to_string();
      auto body = encode_registry_write(RegistryWrite{payload, correlation_id});
      if (!body) {
        failure = body.error().to_string();
      } else {
        auto reply = co_await link->exchange(peer, static_cast<std::uint8_t>(MeshMessageType::RegistryWrite),
                                             std::move(*body), limits.write_timeout);
        if (!reply) {
          failure = reply.error().to_string();
        } else if (auto decoded = decode_registry_write_reply(*reply); !decoded) {
          failure = decoded.error().to_string();
        } else if (decoded->correlation_id != correlation_id) {
          failure = TransportError::invalid_message_format().to_string();
        } else if (decoded->success) {
          KYR_LOG_DEBUG(kTarget, "Registry write forwarded successfully", {{"peer", peer}});
          co_return ResultOf<void, std::string>{};
        } else {
          failure = TransportError::network(fmt::format("Registry write failed: {}", decoded->error)).to_string();
        }
      }
    }
    KYR_LOG_DEBUG(kTarget, "Registry write forward failed, trying next peer", {{"peer", peer}, {"error", failure}});
    last_error = std::move(failure);
  }
  co_return fail(last_error.value_or("No control plane peers available"));
}

asio::awaitable<ResultOf<std::optional<ModuleMetadata>, std::string>> query_control_plane_registry(
    ModuleId module_id, std::vector<std::string> peers, std::shared_ptr<RegistryPeerLink> link,
    RegistryForwardingLimits limits) {
  using Answer = ResultOf<std::optional<ModuleMetadata>, std::string>;
  std::string module_id_json;
  {
    // Serialized once, before any peer is asked: a failure here depends on the module id alone and
    // would be the same for each peer. An exception from dump() is turned into the same error
    // text.
    auto json = serialize_module_id(module_id);
    if (!json) co_return fail(fmt::format("Failed to serialize module_id: {}", json.error().to_string()));
    try {
      module_id_json = json->dump();
    } catch (const std::exception& e) {
      co_return fail(fmt::format("Failed to serialize module_id: {}", e.what()));
    }
  }
  std::optional<std::string> last_error;
  // Remembers that some peer gave a plain not-found, which makes the failures of others
  // unimportant for the warning at the end.
  bool answered_not_found = false;
  for (const auto& peer : peers) {
    std::string failure;
    if (auto allowed = link->allow(peer); !allowed) {
      KYR_LOG_WARN(kTransportTarget, "Circuit breaker OPEN for registry query - fast-failing",
                   {{"target", peer}, {"error", allowed.error()}});
      failure = breaker_text(peer, allowed.error());
    } else {
      const std::string correlation_id = Uuid::new_v4().to_string();
      auto body = encode_registry_query(RegistryQuery{module_id_json, correlation_id});
      if (!body) {
        failure = body.error().to_string();
      } else {
        auto reply = co_await link->exchange(peer, static_cast<std::uint8_t>(MeshMessageType::RegistryQuery),
                                             std::move(*body), limits.query_timeout);
        if (!reply) {
          failure = reply.error().to_string();
        } else if (auto decoded = decode_registry_query_reply(*reply); !decoded) {
          failure = decoded.error().to_string();
        } else if (decoded->correlation_id != correlation_id) {
          failure = TransportError::invalid_message_format().to_string();
        } else if (decoded->found && !decoded->result.empty()) {
          // Found with an empty result does not get here; it falls to the branches below. A record
          // that cannot be read ends the lookup with an error instead of moving on to the next
          // peer.
          auto metadata = deserialize_module_metadata(decoded->result);
          if (!metadata) co_return fail(fmt::format("Failed to deserialize metadata: {}", metadata.error().to_string()));
          co_return Answer(std::move(*metadata));
        } else if (!decoded->error.empty()) {
          KYR_LOG_DEBUG(kTarget, fmt::format("Control plane {} returned error: {}", peer, decoded->error));
          // The peer did answer, so this skips the failed-query log line below, yet it still
          // counts for the final warning.
          last_error = decoded->error;
          continue;
        } else {
          answered_not_found = true;
          continue;
        }
      }
    }
    KYR_LOG_DEBUG(kTarget, fmt::format("Failed to query control plane {}: {}", peer, failure));
    last_error = std::move(failure);
  }
  // With peer A failing and peer B answering not found, nothing is warned about; with both
  // failing, the last error is logged. Either way the caller gets an empty record, so the result
  // alone does not tell the two apart. An empty peer list gives the same, without a warning.
  if (!answered_not_found && last_error) {
    KYR_LOG_WARN(kTarget, fmt::format("All {} control plane queries failed for module {}, last error: {}", peers.size(),
                                      module_id.debug_string(), *last_error));
  }
  co_return Answer(std::nullopt);
}

}  // namespace kyr::core::mesh::registry
