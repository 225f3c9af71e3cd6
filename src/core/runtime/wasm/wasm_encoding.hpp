#pragma once
// The WebAssembly binary encoding as the host's readers and rewriters see it: bounds-
// checked reading of bytes, LEB128 integers, names, constant expressions and the
// section list, and the matching writers. A read failure throws WasmReadError; each
// user catches it at its own public boundary.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::core::runtime::wasm {

inline constexpr std::uint8_t kWasmMagic[8] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};

struct WasmReadError {
  enum class Kind : std::uint8_t {
    Malformed,  // not the binary format
    Refused,    // valid, but uses a feature the host turns off
    Invalid,    // well-formed, but names something that does not exist
  };
  std::string reason;
  Kind kind = Kind::Malformed;
};

class WasmReader {
 public:
  WasmReader(std::span<const std::uint8_t> bytes, std::size_t pos, std::size_t end)
      : bytes_(bytes), pos_(pos), end_(end) {}

  [[nodiscard]] bool done() const { return pos_ >= end_; }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  // Back to a position already read.
  void rewind_to(std::size_t pos) { pos_ = pos; }

  std::uint8_t byte() {
    if (pos_ >= end_) throw WasmReadError{"unexpected end"};
    return bytes_[pos_++];
  }
  void skip(std::size_t n) {
    if (n > end_ - pos_) throw WasmReadError{"unexpected end"};
    pos_ += n;
  }
  // Unsigned LEB128 of at most `bits` bits (7 or more).
  std::uint64_t uleb(unsigned bits = 32) {
    // Most indices and immediates fit in one byte: that read stays inline.
    if (pos_ < end_ && bytes_[pos_] < 0x80) return bytes_[pos_++];
    return uleb_long(bits);
  }
  // Signed LEB128 of at most `bits` bits.
  std::int64_t sleb(unsigned bits) {
    if (pos_ < end_ && bytes_[pos_] < 0x80) {
      // Bit 6 is the sign.
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(bytes_[pos_++]) << 57) >> 57;
    }
    return sleb_long(bits);
  }
  // A length-prefixed name; valid while the bytes are.
  std::string_view name();
  // The constant expression of a global or segment initialiser, through its `end`; it
  // may read only the first `globals` globals. Reference-typed constants are refused.
  void skip_const_expr(std::uint64_t globals);

 private:
  std::uint64_t uleb_long(unsigned bits);
  std::int64_t sleb_long(unsigned bits);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
  std::size_t end_;
};

struct WasmSection {
  std::uint8_t id;
  std::size_t start;  // first byte of the section id
  std::size_t body;   // first byte of the contents
  std::size_t end;
};

// Position of a known section in the order the format prescribes; -1 for custom sections
// and ids that do not exist.
int section_rank(std::uint8_t id);

// The module's sections in order, after checking the header and that the known sections
// appear at most once each, in their prescribed order.
std::vector<WasmSection> read_sections(std::span<const std::uint8_t> bytes);

void put_uleb(std::vector<std::uint8_t>& out, std::uint64_t v);
void put_sleb(std::vector<std::uint8_t>& out, std::int64_t v);
void put_name(std::vector<std::uint8_t>& out, std::string_view name);
void put_section(std::vector<std::uint8_t>& out, std::uint8_t id, const std::vector<std::uint8_t>& body);

// What a value type's byte names: a number or vector type, a reference type (which
// this host refuses), or no value type.
enum class ValueTypeByte : std::uint8_t { Plain, Reference, Other };
constexpr ValueTypeByte value_type_byte(std::uint8_t b) {
  switch (b) {
    case 0x7F:
    case 0x7E:
    case 0x7D:
    case 0x7C:
    case 0x7B:
      return ValueTypeByte::Plain;
    case 0x70:
    case 0x6F:
      return ValueTypeByte::Reference;
    default:
      return ValueTypeByte::Other;
  }
}

}  // namespace kyr::core::runtime::wasm
