#include "core/security/crypto_random.hpp"

#include <algorithm>
#include <climits>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/security/crypto_ed25519.hpp"
#include "core/security/crypto_sha256.hpp"

namespace kyr::core::security {

CryptoResult<void> fill_random(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count.
  constexpr std::size_t kMaxPiece = INT_MAX;
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kMaxPiece);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return fail(CryptoError::library("RAND_bytes"));
    out = out.subspan(n);
  }
  return {};
}

CryptoResult<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (auto r = fill_random(out); !r) return fail(std::move(r.error()));
  return out;
}

void warm_up_crypto() {
  std::array<std::uint8_t, 16> bytes{};
  (void)fill_random(bytes);
  (void)Ed25519SigningKey::generate();
  (void)sha256(std::string_view{});
  EVP_PKEY_free(EVP_EC_gen("P-256"));
}

}  // namespace kyr::core::security
