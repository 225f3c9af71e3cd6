#pragma once
// The mesh TLS contexts: TLS 1.3 only, both sides verifying the peer's chain against the
// mesh CA. Node certificates name their node as the DNS name
// "{node-id}.node.kyr.internal" (node_dns_name); the transport checks that name against
// the node the connection claims to be.
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/mesh/transport/transport_error.hpp"

using SSL = struct ssl_st;

namespace kyr::core::mesh {

// PEM texts.
struct TlsMaterial {
  std::string ca_cert_pem;
  std::string cert_pem;
  std::string key_pem;
};

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// Failures are Tls with "Failed to add CA cert: {}", "Failed to create client config: {}"
// or "Failed to create client verifier: {}".
[[nodiscard]] TransportResult<TlsContext> tls_client_config(const TlsMaterial& material);
// Failures are Tls with "Failed to add CA cert: {}" or "Failed to create server config: {}".
// The server asks for and verifies client certificates.
[[nodiscard]] TransportResult<TlsContext> tls_server_config(const TlsMaterial& material);

// Whether the peer certificate of an established session names `node_id`.
[[nodiscard]] bool peer_certificate_names_node(SSL* session, std::string_view node_id);

}  // namespace kyr::core::mesh
