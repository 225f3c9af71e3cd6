/*
 * Supplies the fallback behaviour behind the record interfaces. A visitor overrides just the
 * visits it accepts, and a value of another type lands here and becomes an error built from the
 * value found and the visitor's own expecting() text. 128-bit integers are turned into decimal
 * text first, because Unexpected has no field wide enough to hold them.
 */
#include "core/formats/record/deserializer.hpp"

#include <algorithm>

namespace kyr::core::record {

namespace {

// Digits come out lowest first and are reversed at the end. The loop body runs before the test, so
// zero gives "0" and not an empty string.
std::string decimal(unsigned __int128 v) {
  std::string out;
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

// The magnitude is computed in unsigned arithmetic, where wrapping is defined. Negating the lowest
// value, -2^127, as a signed number would overflow.
std::string int128_to_string(__int128 v) {
  if (v >= 0) return decimal(static_cast<unsigned __int128>(v));
  // Sign put in place rather than concatenated: GCC 12 at -O3 misreads the concatenation
  // as an overlapping copy.
  std::string out = decimal(static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v));
  out.insert(out.begin(), '-');
  return out;
}

std::string uint128_to_string(unsigned __int128 v) { return decimal(v); }

}  // namespace

// Built on next_key: the callback copies the key before its view expires. An empty key comes back
// as an empty string, distinct from the nullopt that marks the end.
std::expected<std::optional<std::string>, Error> MapAccess::next_key_string() {
  std::string key;
  auto more = next_key([&](std::string_view k) -> Status {
    key = std::string(k);
    return {};
  });
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::nullopt;
  return key;
}

// The seed is dropped uncalled, so nothing is read from the input.
Status UnitVariantAccess::newtype_variant(Seed) {
  return std::unexpected(Error::invalid_type(Unexpected::of(Unexpected::Kind::UnitVariant), "newtype variant"));
}

Status UnitVariantAccess::struct_variant(const StructShape&, Visitor&) {
  return std::unexpected(Error::invalid_type(Unexpected::of(Unexpected::Kind::UnitVariant), "struct variant"));
}

Status Visitor::visit_bool(bool v) { return std::unexpected(invalid_type(Unexpected::boolean(v))); }
Status Visitor::visit_i64(std::int64_t v) { return std::unexpected(invalid_type(Unexpected::signed_integer(v))); }
Status Visitor::visit_u64(std::uint64_t v) { return std::unexpected(invalid_type(Unexpected::unsigned_integer(v))); }
Status Visitor::visit_i128(__int128 v) {
  return std::unexpected(invalid_type(Unexpected::other("integer `" + int128_to_string(v) + "` as i128")));
}
Status Visitor::visit_u128(unsigned __int128 v) {
  return std::unexpected(invalid_type(Unexpected::other("integer `" + uint128_to_string(v) + "` as u128")));
}
Status Visitor::visit_f64(double v) { return std::unexpected(invalid_type(Unexpected::floating(v))); }
Status Visitor::visit_str(std::string_view v) { return std::unexpected(invalid_type(Unexpected::string(v))); }
Status Visitor::visit_none() { return std::unexpected(invalid_type(Unexpected::of(Unexpected::Kind::Option))); }
// The deserializer is left untouched, so the inner value stays unread when this error goes out.
Status Visitor::visit_some(Deserializer&) {
  return std::unexpected(invalid_type(Unexpected::of(Unexpected::Kind::Option)));
}
Status Visitor::visit_unit() { return std::unexpected(invalid_type(Unexpected::of(Unexpected::Kind::Unit))); }
Status Visitor::visit_seq(SeqAccess&) { return std::unexpected(invalid_type(Unexpected::of(Unexpected::Kind::Seq))); }
Status Visitor::visit_map(MapAccess&) { return std::unexpected(invalid_type(Unexpected::of(Unexpected::Kind::Map))); }
Status Visitor::visit_enum(EnumAccess&) { return std::unexpected(invalid_type(Unexpected::of(Unexpected::Kind::Enum))); }

}  // namespace kyr::core::record
