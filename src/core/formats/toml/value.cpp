/*
 * Converts the integer literals held in a TOML tree to fixed-width types and to decimal text, and
 * names value kinds. An integer is held as a sign and an unsigned 128-bit magnitude, so each
 * conversion first turns away an overflowed literal, whose magnitude means nothing, and then
 * compares the magnitude with the target's limit. A value that does not fit gives an empty
 * optional, not a truncated number.
 */
#include "core/formats/toml/value.hpp"

#include <limits>

namespace kyr::core::toml {

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::String: return "string";
    case ValueKind::Integer: return "integer";
    case ValueKind::Float: return "float";
    case ValueKind::Boolean: return "boolean";
    case ValueKind::Datetime: return "datetime";
    case ValueKind::Array: return "array";
    case ValueKind::Table: return "table";
  }
  return "value";
}

namespace {
constexpr unsigned __int128 kI64Max = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
constexpr unsigned __int128 kU64Max = static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max());
constexpr unsigned __int128 kI128Max = ~static_cast<unsigned __int128>(0) >> 1;
}  // namespace

std::optional<std::int64_t> Integer::as_i64() const {
  if (overflowed()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further: magnitude 2^63 is accepted here and gives -2^63, but
    // is refused without the sign. Negating in 128 bits keeps that case from overflowing.
    if (magnitude > kI64Max + 1) return std::nullopt;
    return static_cast<std::int64_t>(-static_cast<__int128>(magnitude));
  }
  if (magnitude > kI64Max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> Integer::as_u64() const {
  // A literal "-0" has magnitude 0 and still converts, to 0.
  if (overflowed() || (negative && magnitude != 0) || magnitude > kU64Max) return std::nullopt;
  return static_cast<std::uint64_t>(magnitude);
}

std::optional<__int128> Integer::as_i128() const {
  if (overflowed()) return std::nullopt;
  if (negative) {
    if (magnitude > kI128Max + 1) return std::nullopt;
    // -2^127 has no positive counterpart; negate in unsigned arithmetic.
    return static_cast<__int128>(~magnitude + 1);
  }
  if (magnitude > kI128Max) return std::nullopt;
  return static_cast<__int128>(magnitude);
}

std::optional<unsigned __int128> Integer::as_u128() const {
  if (overflowed() || (negative && magnitude != 0)) return std::nullopt;
  return magnitude;
}

std::string Integer::decimal() const {
  if (overflowed()) return literal;
  std::string digits;
  unsigned __int128 m = magnitude;
  // Digits come out lowest first and the sign last, so the result is read backwards: -120 collects
  // "021-". The body runs once even for zero, which gives "0".
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  if (negative && magnitude != 0) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

}  // namespace kyr::core::toml
