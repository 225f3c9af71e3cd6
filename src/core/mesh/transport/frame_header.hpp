#pragma once
// The length words of frames as they arrive. A request frame is its kind byte, a
// little-endian 32-bit body length and the body; a reply frame is the length and the body.
// Lengths are checked against the kind's limit before anything is allocated for the body.
#include <cstdint>
#include <span>

#include "core/mesh/transport/transport_error.hpp"

namespace kyr::core::mesh {

[[nodiscard]] std::uint32_t frame_length(std::span<const std::uint8_t, 4> bytes);

// The body length of a request of `kind`; MessageTooLarge past request_size_limit.
[[nodiscard]] TransportResult<std::uint32_t> request_body_length(std::uint8_t kind, std::span<const std::uint8_t, 4> bytes,
                                                                 std::uint64_t max_message_size,
                                                                 std::uint64_t max_large_message_size);

// The body length of the reply to a request of `kind`; MessageTooLarge past
// reply_size_limit.
[[nodiscard]] TransportResult<std::uint32_t> reply_body_length(std::uint8_t kind, std::span<const std::uint8_t, 4> bytes,
                                                               std::uint64_t max_large_message_size);

}  // namespace kyr::core::mesh
