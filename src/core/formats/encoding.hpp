#pragma once
// Text encodings of byte strings: hexadecimal and base64 (RFC 4648).
//
// Decoders are strict: they accept exactly the texts their encoder can produce
// (hex also takes upper-case digits) and say what is wrong with anything else.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"

namespace kyr::core {

class EncodingError {
 public:
  enum class Kind {
    OddLength,            // hex text with an odd number of digits
    InvalidHexCharacter,  // `character` at byte `position`
    InvalidSymbol,        // base64: byte `symbol` at `position` is outside the alphabet or misplaced
    InvalidLength,        // base64: `length` leaves a single symbol in the last group
    InvalidLastSymbol,    // base64: last symbol `symbol` at `position` carries non-zero unused bits
    InvalidPadding,       // base64: padding missing, too long, or not canonical
  };

  static EncodingError odd_length() { return EncodingError(Kind::OddLength); }
  static EncodingError invalid_hex_character(std::string character, std::size_t position);
  static EncodingError invalid_symbol(std::uint8_t symbol, std::size_t position);
  static EncodingError invalid_length(std::size_t length);
  static EncodingError invalid_last_symbol(std::uint8_t symbol, std::size_t position);
  static EncodingError invalid_padding() { return EncodingError(Kind::InvalidPadding); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::size_t position() const { return position_; }
  [[nodiscard]] std::string to_string() const;

 private:
  explicit EncodingError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string character_;   // InvalidHexCharacter: the offending character (UTF-8)
  std::uint8_t symbol_ = 0;  // InvalidSymbol, InvalidLastSymbol
  std::size_t position_ = 0;
  std::size_t length_ = 0;  // InvalidLength
};

template <class T>
using EncodingResult = ResultOf<T, EncodingError>;

// Lower-case hexadecimal, two digits a byte.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);
// Two digits a byte, either case. An odd length is reported before any bad character.
[[nodiscard]] EncodingResult<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// RFC 4648 section 4: standard alphabet, "=" padding to a multiple of four, no line breaks.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
// Padding must be present and canonical, unused bits of the last symbol zero; any other
// character (white space included) is an error.
[[nodiscard]] EncodingResult<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// RFC 4648 section 5 ("-" and "_"), without padding.
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Any "=" is an error; otherwise the same rules as base64_decode.
[[nodiscard]] EncodingResult<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace kyr::core
