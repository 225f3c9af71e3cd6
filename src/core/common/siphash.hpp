#pragma once
// SipHash-1-3: a 64-bit hash under a 128-bit key. Under a secret key, input chosen by a
// peer cannot be made to collide; under the zero key it is a fixed function of the bytes.
#include <cstdint>
#include <span>

namespace kyr::core {

[[nodiscard]] std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace kyr::core
