#pragma once
// Reading records out of a parsed TOML document (`toml::Value`, see toml/value.hpp).
//
// Tables present their keys in ascending byte order, so of several faults the one
// under the smallest key is reported. A failing value gets the byte span of the
// value being read unless a deeper reading set a narrower one, and each table level
// puts its key in front of the error's key path. Numbers are converted only when
// read (also inside skipped values): an integer literal is offered as i64, then u64,
// i128, u128 ("integer number overflowed" beyond), a float literal beyond the
// double range fails with "floating-point number overflowed". A date-time is
// presented as a table with the single key "$__toml_private_datetime" holding its
// text. A positional record drops elements after its last field. An enumeration is
// a string or a table with exactly one key ("wanted string or table", "wanted
// exactly 1 element, found 0 elements", "wanted exactly 1 element, more than 1
// element"); a unit variant's value must be an empty table or array ("expected
// empty table", "expected empty array", "expected table, found {kind}").
// Found values are worded the general way ("unit value", floats in full).
#include <string_view>

#include "core/formats/record/deserializer.hpp"
#include "core/formats/record/readers.hpp"
#include "core/formats/toml/error.hpp"
#include "core/formats/toml/value.hpp"

namespace kyr::core::record {

// Key under which a date-time is presented as a table.
inline constexpr std::string_view kTomlDatetimeKey = "$__toml_private_datetime";

// Reads `root` with `read`. An error without a place of its own gets the span of
// `root` (for a document, the whole text).
[[nodiscard]] Status read_toml(const toml::Value& root, Seed read);

template <class T>
[[nodiscard]] std::expected<T, Error> from_toml(const toml::Value& root) {
  T out{};
  if (auto st = read_toml(root, [&](Deserializer& d) { return read(d, out); }); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

// The error as the TOML reader's error, with the source attached so that its
// display shows "TOML parse error at line {}, column {}", the line and the message.
[[nodiscard]] toml::TomlError to_toml_error(const Error& error, std::string_view source);

}  // namespace kyr::core::record
