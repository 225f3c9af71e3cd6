#pragma once
// Zero-copy routing reads the service name out of an encoded Cap'n Proto ServiceRequest
// in place and queues the very same bytes to a provider of that service; nothing of the
// request is decoded, copied or re-encoded but the name.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/errors/core_error.hpp"
#include "core/message_bus/bus_message.hpp"

namespace kyr::core::message_bus {

// Fixed limits of the operation, independent of the bus's own message size limit.
inline constexpr std::size_t kZeroCopyMaxBytes = 1048576;
inline constexpr std::size_t kZeroCopyMaxServiceName = 256;
inline constexpr std::uint64_t kZeroCopyTraversalLimitWords = 65536;
inline constexpr int kZeroCopyNestingLimit = 32;
// The stream framing's own bound: the segment count must stay below it.
inline constexpr std::uint64_t kZeroCopySegmentLimit = 512;

// The `service` text (pointer 1 of the root struct; empty when the struct has fewer
// pointers or the pointer is null) of one ServiceRequest in the standard unpacked stream
// framing. Reads the segment table and the root in place, so the segment data must lie
// at an 8-byte-aligned address. Errors, all Runtime: "Message too large for zero-copy
// routing: {} bytes (max: {})", "Invalid Cap'n Proto message: {}", "Invalid
// ServiceRequest: {}", "Missing service field: {}", "Invalid UTF-8 in service name: {}",
// "Service name too long: {} bytes (max: {})". Never throws.
[[nodiscard]] Result<std::string> read_zero_copy_service(std::span<const std::uint8_t> request);

// The message that carries the request to its provider: the service as topic and the
// caller's buffer itself as payload.
[[nodiscard]] BusMessage zero_copy_message(std::string service, SharedBytes request);

}  // namespace kyr::core::message_bus
