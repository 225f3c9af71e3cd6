#include "core/mesh/transport/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/mesh/transport/handshake.hpp"

namespace kyr::core::mesh {

namespace {

namespace ssl = boost::asio::ssl;

std::string openssl_error() {
  const auto code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Adds every certificate of the PEM text to the context's trusted roots.
bool add_ca(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  BIO_free(bio);
  return added > 0;
}

bool use_identity(SSL_CTX* ctx, const TlsMaterial& material) {
  BIO* bio = BIO_new_mem_buf(material.cert_pem.data(), static_cast<int>(material.cert_pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1;
  // Intermediates after the leaf go to the chain.
  while (ok) {
    X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      ok = false;
    }
  }
  ERR_clear_error();
  X509_free(cert);
  BIO_free(bio);
  if (!ok) return false;
  bio = BIO_new_mem_buf(material.key_pem.data(), static_cast<int>(material.key_pem.size()));
  if (bio == nullptr) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  return ok;
}

TlsContext make_context(ssl::context::method method) {
  auto ctx = std::make_shared<ssl::context>(method);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  return ctx;
}

}  // namespace

TransportResult<TlsContext> tls_client_config(const TlsMaterial& material) {
  ERR_clear_error();
  auto ctx = make_context(ssl::context::tls_client);
  if (!add_ca(ctx->native_handle(), material.ca_cert_pem)) {
    return std::unexpected(TransportError::tls("Failed to add CA cert: " + openssl_error()));
  }
  if (!use_identity(ctx->native_handle(), material)) {
    return std::unexpected(TransportError::tls("Failed to create client config: " + openssl_error()));
  }
  boost::system::error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(TransportError::tls("Failed to create client verifier: " + ec.message()));
  return ctx;
}

TransportResult<TlsContext> tls_server_config(const TlsMaterial& material) {
  ERR_clear_error();
  auto ctx = make_context(ssl::context::tls_server);
  if (!add_ca(ctx->native_handle(), material.ca_cert_pem)) {
    return std::unexpected(TransportError::tls("Failed to add CA cert: " + openssl_error()));
  }
  if (!use_identity(ctx->native_handle(), material)) {
    return std::unexpected(TransportError::tls("Failed to create server config: " + openssl_error()));
  }
  boost::system::error_code ec;
  ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
  if (ec) return std::unexpected(TransportError::tls("Failed to create server config: " + ec.message()));
  return ctx;
}

bool peer_certificate_names_node(SSL* session, std::string_view node_id) {
  if (session == nullptr || SSL_get_verify_result(session) != X509_V_OK) return false;
  X509* cert = SSL_get1_peer_certificate(session);
  if (cert == nullptr) return false;
  const auto name = node_dns_name(node_id);
  // Exact names only: a wildcard must not stand for every node.
  const int matched = X509_check_host(cert, name.data(), name.size(),
                                      X509_CHECK_FLAG_NO_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
  X509_free(cert);
  return matched == 1;
}

}  // namespace kyr::core::mesh
