#pragma once
// Primitives of the compact binary form: varints, zigzag, texts, byte strings,
// options. Multi-byte integers are little-endian.
//
// Varint: 0..250 is one byte; 0xFB + 2 bytes; 0xFC + 4 bytes; 0xFD + 8 bytes.
// The writer always picks the shortest form; the reader accepts longer ones.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"
#include "core/formats/utf8.hpp"
#include "core/types/codec_error.hpp"

namespace kyr::core {

// Zigzag maps signed to unsigned so that small magnitudes stay short: 0, -1, 1, -2 -> 0, 1, 2, 3.
constexpr std::uint64_t zigzag_encode(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
constexpr std::int64_t zigzag_decode(std::uint64_t z) {
  return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
}

// Appends to one growable buffer.
class ByteWriter {
 public:
  ByteWriter() = default;
  // Reuses the capacity of `buffer`; its contents are cleared.
  explicit ByteWriter(std::vector<std::uint8_t> buffer) : buf_(std::move(buffer)) { buf_.clear(); }

  void put_u8(std::uint8_t byte) { buf_.push_back(byte); }
  void put_varint(std::uint64_t value);
  void put_zigzag(std::int64_t value) { put_varint(zigzag_encode(value)); }
  void put_bool(bool value) { buf_.push_back(value ? 1 : 0); }
  void put_raw(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // Length-prefixed raw bytes.
  void put_byte_string(std::span<const std::uint8_t> bytes) {
    put_varint(bytes.size());
    put_raw(bytes);
  }
  // Length-prefixed UTF-8; refuses text that a reader could not read back.
  ResultOf<void, CodecError> put_text(std::string_view text);

  std::size_t size() const { return buf_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::vector<std::uint8_t> take() && { return std::move(buf_); }
  // Drops everything written after `size`, used to discard a failed write.
  void truncate(std::size_t size) { buf_.resize(size < buf_.size() ? size : buf_.size()); }

 private:
  std::vector<std::uint8_t> buf_;
};

// Reads from a borrowed byte span. Every length is checked against the
// remaining input before anything is allocated for it.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> input) : data_(input) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  ResultOf<std::uint8_t, CodecError> get_u8();
  ResultOf<std::uint16_t, CodecError> get_varint_u16();
  ResultOf<std::uint32_t, CodecError> get_varint_u32();
  ResultOf<std::uint64_t, CodecError> get_varint_u64();
  ResultOf<std::int64_t, CodecError> get_zigzag();
  ResultOf<bool, CodecError> get_bool();
  // The next `n` bytes, without copying.
  ResultOf<std::span<const std::uint8_t>, CodecError> get_raw(std::size_t n);
  ResultOf<std::vector<std::uint8_t>, CodecError> get_byte_string();
  ResultOf<std::string, CodecError> get_text();
  // A container's element count. Every element takes at least one byte, so a
  // count beyond the remaining input fails here, before any reservation.
  ResultOf<std::uint64_t, CodecError> get_count();
  // The option tag: false for absent (0), true for present (1).
  ResultOf<bool, CodecError> get_option_tag();

 private:
  // Reads a varint whose value must fit `bits`; `name` is the expected width's text.
  ResultOf<std::uint64_t, CodecError> get_varint(int bits, std::string_view name);
  ResultOf<std::uint64_t, CodecError> get_le(std::size_t n);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace kyr::core
