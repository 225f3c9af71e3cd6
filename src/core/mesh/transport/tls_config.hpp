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
using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;

namespace kyr::core::mesh {

// PEM texts.
struct TlsMaterial {
  std::string ca_cert_pem;
  std::string cert_pem;
  std::string key_pem;
};

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// The CA text's "CERTIFICATE" sections are the only roots; the node text's are the chain
// presented (leaf first); the key is the first PKCS#8 key, else the first PKCS#1 key.
// Failures are Tls with "Failed to parse CA cert: {}", "Failed to parse node cert: {}",
// "Failed to parse node private key", "Failed to add CA cert: {}" or
// "Failed to create client config: {}".
[[nodiscard]] TransportResult<TlsContext> tls_client_config(const TlsMaterial& material);
// The same readers; the server requires and verifies client certificates, so a CA text
// without a certificate fails "Failed to create client verifier: {}"; the identity
// fails "Failed to create server config: {}".
[[nodiscard]] TransportResult<TlsContext> tls_server_config(const TlsMaterial& material);

struct TlsContextPair {
  TlsContext client;
  TlsContext server;
};
// Both, from one reading of the material; the first failure of the two above.
[[nodiscard]] TransportResult<TlsContextPair> tls_configs(const TlsMaterial& material);
// Both from objects already read: the CA as the only root, the node's certificate alone
// as its chain, and its key (each shared by the contexts, not copied).
[[nodiscard]] TransportResult<TlsContextPair> tls_configs(X509* ca_cert, X509* node_cert, EVP_PKEY* node_key);

// Whether `cert` carries the DNS name of `node_id`, which must be a node id.
[[nodiscard]] bool certificate_names_node(X509* cert, std::string_view node_id);

// Whether the verified peer certificate of an established session names `node_id`.
[[nodiscard]] bool peer_certificate_names_node(SSL* session, std::string_view node_id);

}  // namespace kyr::core::mesh
