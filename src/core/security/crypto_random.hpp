#pragma once
// Cryptographically secure random bytes (OpenSSL's generator, seeded by the operating system).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/security/crypto_error.hpp"

namespace kyr::core::security {

// Fails only when the generator cannot be seeded.
[[nodiscard]] CryptoResult<void> fill_random(std::span<std::uint8_t> out);
[[nodiscard]] CryptoResult<std::vector<std::uint8_t>> random_bytes(std::size_t count);

template <std::size_t N>
[[nodiscard]] CryptoResult<std::array<std::uint8_t, N>> random_array() {
  std::array<std::uint8_t, N> out;
  if (auto r = fill_random(out); !r) return fail(std::move(r.error()));
  return out;
}

// Makes the crypto library load its configuration, its providers and the methods a
// start-up needs first (random bytes, Ed25519, SHA-256, the P-256 keys of the node's own
// certificates): milliseconds paid on first use, which a caller can spend on another
// thread ahead of need. Failures are left for the real use to report.
void warm_up_crypto();

}  // namespace kyr::core::security
