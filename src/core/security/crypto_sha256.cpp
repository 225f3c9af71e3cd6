#include "core/security/crypto_sha256.hpp"

#include <openssl/evp.h>

#include "core/formats/encoding.hpp"
#include "core/security/crypto_error.hpp"

namespace kyr::core::security {

using crypto_detail::openssl_fatal;

namespace {
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    openssl_fatal("EVP_Digest(SHA-256)");
  }
  return digest;
}

Sha256Digest sha256(std::string_view text) { return sha256(bytes_of(text)); }

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_encode(sha256(data)); }

std::string sha256_hex(std::string_view text) { return hex_encode(sha256(text)); }

void Sha256Hasher::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) openssl_fatal("EVP_DigestInit_ex(SHA-256)");
}

Sha256Hasher& Sha256Hasher::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) openssl_fatal("EVP_DigestUpdate");
  return *this;
}

Sha256Hasher& Sha256Hasher::update(std::string_view text) { return update(bytes_of(text)); }

Sha256Digest Sha256Hasher::finalize() const {
  // Finishing a copy leaves this context open for more input.
  std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
  Sha256Digest digest;
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest.data(), &len) != 1 || len != digest.size()) {
    openssl_fatal("EVP_DigestFinal_ex");
  }
  return digest;
}

}  // namespace kyr::core::security
