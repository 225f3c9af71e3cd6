/*
 * Turns a CA, a node certificate chain and a private key into TLS 1.3 contexts for both ends of a
 * connection, and matches a peer's certificate to a node id. PEM input goes through parse and
 * ready-made OpenSSL objects through reference-taking, and both end in the same client and server
 * builders. The steps share OpenSSL's per-thread error queue, which the entry points clear before
 * work starts and openssl_error reads on failure. Chain verification knows nothing of node ids, so
 * the name check is a separate call on the session.
 */
#include "core/mesh/transport/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>

#include "core/mesh/transport/node_label.hpp"
#include "core/mesh/tls/pem.hpp"
#include "core/mesh/transport/handshake.hpp"

namespace kyr::core::mesh {

namespace {

namespace ssl = boost::asio::ssl;

// Takes the oldest queued error, usually the root cause, and drops the rest so they can't show up
// in a later message. Call it once per failure: a second call finds the queue empty and gives
// "unknown error".
std::string openssl_error() {
  const auto code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

struct Identity {
  std::vector<X509Ptr> chain;  // leaf first
  PkeyPtr key;
};

TransportResult<std::vector<X509Ptr>> read_ca(const TlsMaterial& material) {
  auto cas = read_certificates(material.ca_cert_pem);
  if (!cas) return std::unexpected(TransportError::tls("Failed to parse CA cert: " + cas.error()));
  return std::move(*cas);
}

TransportResult<Identity> read_identity(const TlsMaterial& material) {
  auto chain = read_certificates(material.cert_pem);
  if (!chain) return std::unexpected(TransportError::tls("Failed to parse node cert: " + chain.error()));
  PkeyPtr key = read_private_key(material.key_pem);
  if (!key) return std::unexpected(TransportError::tls("Failed to parse node private key"));
  return Identity{std::move(*chain), std::move(key)};
}

// The store takes its own reference to each certificate, so `cas` may be freed once this returns.
// An empty list succeeds and adds no root.
bool add_ca(SSL_CTX* ctx, const std::vector<X509Ptr>& cas) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& cert : cas) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) return false;
  }
  return true;
}

// An empty chain fails here, as the context then has no certificate to present.
bool use_identity(SSL_CTX* ctx, const Identity& identity) {
  if (identity.chain.empty()) {
    // Queues an entry by hand, since no OpenSSL call has failed here and openssl_error would
    // otherwise have only "unknown error" to report.
    ERR_raise_data(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER, "no node certificate");
    return false;
  }
  // The leaf must be set first: the chain certificates below attach to the context's current
  // certificate. For a chain of three, index 0 is the leaf and 1 and 2 are added as intermediates.
  if (SSL_CTX_use_certificate(ctx, identity.chain.front().get()) != 1) return false;
  for (std::size_t i = 1; i < identity.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, identity.chain[i].get()) != 1) return false;
  }
  // The last check fails when the key doesn't belong to the leaf, so a mismatch shows up here and
  // not in a handshake.
  return SSL_CTX_use_PrivateKey(ctx, identity.key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
}

TlsContext make_context(ssl::context::method method) {
  auto ctx = std::make_shared<ssl::context>(method);
  // Equal lower and upper bounds leave one version to negotiate; a peer without TLS 1.3 fails the
  // handshake.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  return ctx;
}

TransportResult<TlsContext> client_context(const std::vector<X509Ptr>& cas, const Identity& identity) {
  auto ctx = make_context(ssl::context::tls_client);
  if (!add_ca(ctx->native_handle(), cas)) {
    return std::unexpected(TransportError::tls("Failed to add CA cert: " + openssl_error()));
  }
  if (!use_identity(ctx->native_handle(), identity)) {
    return std::unexpected(TransportError::tls("Failed to create client config: " + openssl_error()));
  }
  boost::system::error_code ec;
  // An OpenSSL client goes on by default even when the server's chain fails verification; this
  // mode makes that end the handshake.
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(TransportError::tls("Failed to create client config: " + ec.message()));
  return ctx;
}

TransportResult<TlsContext> server_context(const std::vector<X509Ptr>& cas, const Identity& identity) {
  auto ctx = make_context(ssl::context::tls_server);
  if (!add_ca(ctx->native_handle(), cas)) {
    return std::unexpected(TransportError::tls("Failed to add CA cert: " + openssl_error()));
  }
  // Without a root no client could ever be verified.
  if (cas.empty()) return std::unexpected(TransportError::tls("Failed to create client verifier: no CA certificate"));
  boost::system::error_code ec;
  // With verify_peer alone, a client that sends no certificate would still be let in; the second
  // flag refuses it.
  ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
  if (ec) return std::unexpected(TransportError::tls("Failed to create client verifier: " + ec.message()));
  if (!use_identity(ctx->native_handle(), identity)) {
    return std::unexpected(TransportError::tls("Failed to create server config: " + openssl_error()));
  }
  return ctx;
}

struct Parsed {
  std::vector<X509Ptr> cas;
  Identity identity;
};

TransportResult<Parsed> parse(const TlsMaterial& material) {
  // Errors left on this thread by earlier, unrelated calls would otherwise be the oldest in the
  // queue and be reported as the cause.
  ERR_clear_error();
  auto cas = read_ca(material);
  if (!cas) return std::unexpected(cas.error());
  auto identity = read_identity(material);
  if (!identity) return std::unexpected(identity.error());
  return Parsed{std::move(*cas), std::move(*identity)};
}

// The client is built first, so a fault common to both, such as a key that doesn't match, is
// reported as a client config failure.
TransportResult<TlsContextPair> context_pair(const std::vector<X509Ptr>& cas, const Identity& identity) {
  auto client = client_context(cas, identity);
  if (!client) return std::unexpected(client.error());
  auto server = server_context(cas, identity);
  if (!server) return std::unexpected(server.error());
  return TlsContextPair{std::move(*client), std::move(*server)};
}

}  // namespace

TransportResult<TlsContext> tls_client_config(const TlsMaterial& material) {
  auto parsed = parse(material);
  if (!parsed) return std::unexpected(parsed.error());
  return client_context(parsed->cas, parsed->identity);
}

TransportResult<TlsContext> tls_server_config(const TlsMaterial& material) {
  auto parsed = parse(material);
  if (!parsed) return std::unexpected(parsed.error());
  return server_context(parsed->cas, parsed->identity);
}

TransportResult<TlsContextPair> tls_configs(const TlsMaterial& material) {
  // Decoding the key is the slow part of a context; both share one reading.
  auto parsed = parse(material);
  if (!parsed) return std::unexpected(parsed.error());
  return context_pair(parsed->cas, parsed->identity);
}

// The caller keeps its own references. A null key fails here at once; a null node certificate
// leaves the chain empty and fails in use_identity, and a null CA leaves no root and fails in
// server_context.
TransportResult<TlsContextPair> tls_configs(X509* ca_cert, X509* node_cert, EVP_PKEY* node_key) {
  ERR_clear_error();
  const auto owned = [](X509* cert) {
    // The count is raised before X509Ptr takes the pointer, as its release would otherwise drop
    // the caller's reference.
    return X509Ptr(cert != nullptr && X509_up_ref(cert) == 1 ? cert : nullptr);
  };
  std::vector<X509Ptr> cas;
  if (auto ca = owned(ca_cert)) cas.push_back(std::move(ca));
  Identity identity;
  if (auto leaf = owned(node_cert)) identity.chain.push_back(std::move(leaf));
  if (node_key != nullptr && EVP_PKEY_up_ref(node_key) == 1) identity.key.reset(node_key);
  if (!identity.key) return std::unexpected(TransportError::tls("Failed to parse node private key"));
  return context_pair(cas, identity);
}

bool certificate_names_node(X509* cert, std::string_view node_id) {
  // Names compare without case and "a.b" would reach into another label: only ids
  // that are one lower-case label can be matched to a certificate.
  if (cert == nullptr || !is_node_id(node_id)) return false;
  const auto name = node_dns_name(node_id);
  // Exact names only: a wildcard must not stand for every node.
  const int matched = X509_check_host(cert, name.data(), name.size(),
                                      X509_CHECK_FLAG_NO_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
  // X509_check_host gives 0 for no match and a negative value for an error, so comparing with 1
  // makes an error count as no match. Only alternative names are compared, not the subject's
  // common name.
  return matched == 1;
}

bool peer_certificate_names_node(SSL* session, std::string_view node_id) {
  // The verify result is also X509_V_OK when the peer sent no certificate; that case yields a null
  // `cert` below, which certificate_names_node rejects.
  if (session == nullptr || SSL_get_verify_result(session) != X509_V_OK) return false;
  X509Ptr cert(SSL_get1_peer_certificate(session));
  return certificate_names_node(cert.get(), node_id);
}

}  // namespace kyr::core::mesh
