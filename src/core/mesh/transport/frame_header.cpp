/*
 * Decodes the length word of a frame and refuses a body length above the limit for its kind. Both
 * checked readers go through frame_length and differ in which limit function they ask.
 */
#include "core/mesh/transport/frame_header.hpp"

#include "core/mesh/transport/wire_format.hpp"

namespace kyr::core::mesh {

std::uint32_t frame_length(std::span<const std::uint8_t, 4> bytes) {
  // Each byte is widened to 32 bits before its shift, so a high top byte cannot land in an int's
  // sign bit. Bytes 01 02 00 00 give 1 + 2 * 256 = 513.
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

TransportResult<std::uint32_t> request_body_length(std::uint8_t kind, std::span<const std::uint8_t, 4> bytes,
                                                   std::uint64_t max_message_size, std::uint64_t max_large_message_size) {
  const auto length = frame_length(bytes);
  // A length equal to the limit still passes.
  if (length > request_size_limit(kind, max_message_size, max_large_message_size)) {
    return std::unexpected(TransportError::message_too_large(length));
  }
  return length;
}

TransportResult<std::uint32_t> reply_body_length(std::uint8_t kind, std::span<const std::uint8_t, 4> bytes,
                                                 std::uint64_t max_large_message_size) {
  const auto length = frame_length(bytes);
  if (length > reply_size_limit(kind, max_large_message_size)) {
    return std::unexpected(TransportError::message_too_large(length));
  }
  return length;
}

}  // namespace kyr::core::mesh
