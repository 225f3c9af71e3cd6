#pragma once
// 16-byte UUIDs (RFC 9562): reading of the four text forms, the hyphenated lower-case
// display form, random version-4 generation and nil.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/result.hpp"

namespace kyr::core {

// A text that is no UUID. Positions and group numbers count from 1.
class UuidError {
 public:
  enum class Kind {
    InvalidCharacter,    // `found` at character `index`
    InvalidLength,       // no hyphens and `found_length` digits instead of 32
    InvalidGroupCount,   // `found_length` hyphen-separated groups instead of 5
    InvalidGroupLength,  // group `index` has `found_length` digits instead of `expected_length`
  };

  Kind kind;
  std::string found;  // the offending character as written (UTF-8)
  std::size_t index = 0;
  std::size_t expected_length = 0;
  std::size_t found_length = 0;

  // The fault alone, e.g. "invalid group count: expected 5, found 3".
  [[nodiscard]] std::string detail() const;
  // "UUID parsing failed: {detail}".
  [[nodiscard]] std::string to_string() const;
};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // nil
  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

  [[nodiscard]] static constexpr Uuid nil() { return Uuid{}; }
  // Random version-4 UUID from the system's secure random source.
  [[nodiscard]] static Uuid new_v4();
  // Accepts, hexadecimal digits in either case: 32 digits; 8-4-4-4-12 digits with hyphens;
  // that form in braces; that form after "urn:uuid:".
  [[nodiscard]] static ResultOf<Uuid, UuidError> parse(std::string_view text);

  [[nodiscard]] const Bytes& as_bytes() const { return bytes_; }
  [[nodiscard]] bool is_nil() const { return bytes_ == Bytes{}; }
  // Hyphenated lower-case form, 36 characters.
  [[nodiscard]] std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace kyr::core
