/*
 * Turns a parsed TOML document into the JSON that toml-decode prints. to_tagged_json leaves the
 * walk through arrays and tables to to_json_with and gives it to_tagged_scalar as the callback for
 * the leaves. A scalar that can't be represented comes back as a TomlError carrying the value's
 * span, so the caller can attach the source text and show the place.
 */
#pragma once
// The tagged JSON form of the public toml-test suite: every scalar becomes
// {"type": ..., "value": text}, arrays and tables stay arrays and objects.
#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "core/common/result.hpp"
#include "core/formats/toml/error.hpp"
#include "core/formats/toml/json_conversion.hpp"
#include "core/formats/toml/value.hpp"

namespace kyr::test {

using kyr::core::ResultOf;
using kyr::core::toml::TomlError;
using kyr::core::toml::Value;
using kyr::core::toml::ValueKind;

// Integers beyond both 64-bit ranges are refused, as every JSON use of our reader
// refuses them ("JSON number out of range").
inline ResultOf<nlohmann::ordered_json, TomlError> to_tagged_scalar(const Value& value) {
  using Json = nlohmann::ordered_json;
  using kyr::core::toml::DatetimeKind;
  // The value is text for every type, so 42 becomes "42" and true becomes "true". ordered_json
  // keeps "type" ahead of "value".
  const auto tagged = [](const char* type, std::string text) {
    Json object = Json::object();
    object["type"] = type;
    object["value"] = std::move(text);
    return object;
  };
  switch (value.kind()) {
    case ValueKind::String: return tagged("string", *value.as_string());
    case ValueKind::Boolean: return tagged("bool", *value.as_boolean() ? "true" : "false");
    case ValueKind::Integer: {
      const auto& integer = *value.as_integer();
      if (integer.overflowed()) return kyr::core::fail(TomlError(TomlError::Kind::IntegerOverflow, {}, value.span()));
      // One range is enough: 18446744073709551615 fits only the unsigned one and passes, -1 only
      // the signed one.
      if (!integer.as_i64() && !integer.as_u64())
        return kyr::core::fail(TomlError(TomlError::Kind::JsonNumberOutOfRange, {}, value.span()));
      return tagged("integer", integer.decimal());
    }
    case ValueKind::Float: {
      const auto& f = *value.as_float();
      if (f.overflow) return kyr::core::fail(TomlError(TomlError::Kind::FloatOverflow, {}, value.span()));
      // NaN and the infinities are spelled out before the general format, which would print a NaN
      // with its sign bit set as "-nan".
      if (std::isnan(f.value)) return tagged("float", "nan");
      if (std::isinf(f.value)) return tagged("float", f.value < 0 ? "-inf" : "inf");
      // Gives the shortest text that reads back as the same double: 0.1 stays "0.1", and 1.0
      // becomes "1".
      return tagged("float", fmt::format("{}", f.value));
    }
    case ValueKind::Datetime: {
      const auto& dt = *value.as_datetime();
      const char* type = "datetime";
      switch (dt.kind) {
        case DatetimeKind::OffsetDateTime: type = "datetime"; break;
        case DatetimeKind::LocalDateTime: type = "datetime-local"; break;
        case DatetimeKind::LocalDate: type = "date-local"; break;
        case DatetimeKind::LocalTime: type = "time-local"; break;
      }
      return tagged(type, dt.text);
    }
    case ValueKind::Array:
    case ValueKind::Table: break;  // converted by to_json_with
  }
  // Reached only for an array or a table.
  return Json(nullptr);
}

inline ResultOf<nlohmann::ordered_json, TomlError> to_tagged_json(const Value& value) {
  return kyr::core::toml::to_json_with(value, to_tagged_scalar);
}

}  // namespace kyr::test
