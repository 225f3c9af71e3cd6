#pragma once
// HKDF-SHA-256 (RFC 5869) over OpenSSL: keys for separate purposes derived from one secret.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/security/crypto_error.hpp"

namespace kyr::core::security {

// At most 255 hash lengths of output (RFC 5869 section 2.3).
inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;

// Fills `out` with HKDF-Expand(HKDF-Extract(salt, ikm), info). An empty salt stands for
// 32 zero bytes, as the RFC says. InvalidLength when `out` is empty or longer than
// kHkdfSha256MaxOutput.
[[nodiscard]] CryptoResult<void> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                             std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The same with a text `info` (a purpose label such as "kyr local-store v1").
[[nodiscard]] CryptoResult<void> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                             std::string_view info, std::span<std::uint8_t> out);

}  // namespace kyr::core::security
