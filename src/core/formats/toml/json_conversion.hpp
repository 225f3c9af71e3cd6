#pragma once
// Free data in TOML documents (configuration defaults, extension tables) held as JSON.
#include <nlohmann/json.hpp>

#include "core/common/result.hpp"
#include "core/formats/toml/error.hpp"
#include "core/formats/toml/value.hpp"

namespace kyr::core::toml {

// Key of the one-member object that stands for a date-time in JSON.
inline constexpr std::string_view kDatetimeJsonKey = "$__toml_private_datetime";

// Converts a value: string to string; an integer within the signed or unsigned
// 64-bit range to a number, beyond both "JSON number out of range" (or "integer
// number overflowed" for a literal no 128-bit integer holds); a finite float to a
// number, nan and infinities to null, an overflowed literal "floating-point number
// overflowed"; boolean to boolean; array to array; table to an object with its keys
// in byte order; a date-time to {"$__toml_private_datetime": text}.
// A failure carries the span of the number and the keys from `value` down to it.
[[nodiscard]] ResultOf<nlohmann::ordered_json, TomlError> to_json(const Value& value);

// Arrays to arrays and tables to objects (keys in byte order), every other value
// through `scalar`; a failure below a table gets that table's key prepended.
template <class Scalar>
[[nodiscard]] ResultOf<nlohmann::ordered_json, TomlError> to_json_with(const Value& value, const Scalar& scalar) {
  using Json = nlohmann::ordered_json;
  if (const Array* array = value.as_array()) {
    Json out = Json::array();
    for (const Value& item : array->items) {
      auto converted = to_json_with(item, scalar);
      if (!converted) return converted;
      out.push_back(std::move(*converted));
    }
    return out;
  }
  if (const Table* table = value.as_table()) {
    Json out = Json::object();
    for (const TableEntry& entry : *table) {
      auto converted = to_json_with(entry.value, scalar);
      if (!converted) {
        converted.error().prepend_key(entry.key);
        return converted;
      }
      out[entry.key] = std::move(*converted);
    }
    return out;
  }
  return scalar(value);
}

}  // namespace kyr::core::toml
