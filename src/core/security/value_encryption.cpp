#include "core/security/value_encryption.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/security/crypto_aead.hpp"
#include "core/security/crypto_random.hpp"

namespace kyr::core::security {

static_assert(kValueKeyLen == kChaCha20Poly1305KeyLen);
static_assert(kValueOverhead == kChaCha20Poly1305NonceLen + kChaCha20Poly1305TagLen);

StorageResult<std::vector<std::uint8_t>> encrypt_value(const ValueKey& key, std::span<const std::uint8_t> plaintext) {
  auto nonce = random_array<kChaCha20Poly1305NonceLen>();
  if (!nonce) return fail(StorageError::custom(fmt::format("Encryption failed: {}", nonce.error().to_string())));
  auto sealed = chacha20_poly1305_seal(key, *nonce, plaintext);
  if (!sealed) return fail(StorageError::custom(fmt::format("Encryption failed: {}", sealed.error().to_string())));
  std::vector<std::uint8_t> out;
  out.reserve(nonce->size() + sealed->size());
  out.insert(out.end(), nonce->begin(), nonce->end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

StorageResult<std::vector<std::uint8_t>> decrypt_value(const ValueKey& key, std::span<const std::uint8_t> stored) {
  if (stored.size() < kValueOverhead) return fail(StorageError::custom("Encrypted data too short"));
  ChaCha20Poly1305Nonce nonce;
  std::copy_n(stored.begin(), nonce.size(), nonce.begin());
  auto opened = chacha20_poly1305_open(key, nonce, stored.subspan(nonce.size()));
  if (!opened) return fail(StorageError::custom("Decryption failed: wrong key or corrupted data"));
  return std::move(*opened);
}

}  // namespace kyr::core::security
