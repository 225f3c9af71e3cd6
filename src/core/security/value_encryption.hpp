#pragma once
// Values encrypted at rest: a fresh 12-byte nonce, the ChaCha20-Poly1305 ciphertext and
// its 16-byte tag (RFC 8439), so a stored value is 28 bytes longer than the plaintext.
// No state is kept between calls; any thread may call at any time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/errors/storage_error.hpp"

namespace kyr::core::security {

inline constexpr std::size_t kValueKeyLen = 32;
inline constexpr std::size_t kValueOverhead = 12 + 16;
using ValueKey = std::array<std::uint8_t, kValueKeyLen>;

// nonce || ciphertext || tag. A cipher or random-source failure is Custom
// "Encryption failed: {}".
[[nodiscard]] StorageResult<std::vector<std::uint8_t>> encrypt_value(const ValueKey& key,
                                                                     std::span<const std::uint8_t> plaintext);

// The plaintext of a stored value. Custom "Encrypted data too short" below 28 bytes;
// Custom "Decryption failed: wrong key or corrupted data" when the tag does not verify.
[[nodiscard]] StorageResult<std::vector<std::uint8_t>> decrypt_value(const ValueKey& key,
                                                                     std::span<const std::uint8_t> stored);

}  // namespace kyr::core::security
