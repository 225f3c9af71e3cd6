#pragma once
// Cap'n Proto pointer words and little-endian access, shared by both directions.
#include <cstdint>
#include <cstring>
#include <bit>
#include <cstddef>

namespace kyr::core::bridge::wire {

inline constexpr std::uint64_t kOffsetMask = 0x3FFFFFFFULL;  // 30-bit offset field
inline constexpr std::uint64_t kMaxListCount = (1ULL << 29) - 1;

enum ListSize : std::uint64_t { Void = 0, Bit = 1, Byte = 2, Two = 3, Four = 4, Eight = 5, Pointer = 6, Composite = 7 };

[[nodiscard]] constexpr std::uint64_t struct_pointer(std::uint64_t offset, std::uint64_t data_words,
                                                     std::uint64_t pointers) {
  return ((offset & kOffsetMask) << 2) | ((data_words & 0xFFFF) << 32) | ((pointers & 0xFFFF) << 48);
}

[[nodiscard]] constexpr std::uint64_t list_pointer(std::uint64_t offset, std::uint64_t size, std::uint64_t count) {
  return 1 | ((offset & kOffsetMask) << 2) | ((size & 7) << 32) | (count << 35);
}

[[nodiscard]] inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // the host is little-endian, as the message is
}
[[nodiscard]] inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
[[nodiscard]] inline std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void store(std::uint8_t* p, std::uint64_t v, std::size_t bytes) { std::memcpy(p, &v, bytes); }

static_assert(std::endian::native == std::endian::little, "the wire format is little-endian");

}  // namespace kyr::core::bridge::wire
