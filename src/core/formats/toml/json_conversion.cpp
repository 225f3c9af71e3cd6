/*
 * Turns a TOML value into ordered JSON by handing a converter for the non-container kinds to the
 * shared walk, with failures carrying the value's span.
 */
#include "core/formats/toml/json_conversion.hpp"

#include <cmath>

namespace kyr::core::toml {

namespace {

ResultOf<nlohmann::ordered_json, TomlError> scalar_to_json(const Value& value) {
  using Json = nlohmann::ordered_json;
  switch (value.kind()) {
    case ValueKind::String: return Json(*value.as_string());
    case ValueKind::Boolean: return Json(*value.as_boolean());
    case ValueKind::Integer: {
      const Integer& integer = *value.as_integer();
      if (auto i = integer.as_i64()) return Json(*i);
      // Reached only by integers outside the signed range: 9223372036854775808 (2^63) still fits
      // here, while 2^64 or -2^63 - 1 fits neither and fails.
      if (auto u = integer.as_u64()) return Json(*u);
      return fail(TomlError(integer.overflowed() ? TomlError::Kind::IntegerOverflow
                                                 : TomlError::Kind::JsonNumberOutOfRange,
                            {}, value.span()));
    }
    case ValueKind::Float: {
      const Float& f = *value.as_float();
      // Tested before finiteness, so a literal such as 1e999 is an error, whereas a written inf or
      // nan becomes null.
      if (f.overflow) return fail(TomlError(TomlError::Kind::FloatOverflow, {}, value.span()));
      if (!std::isfinite(f.value)) return Json(nullptr);
      return Json(f.value);
    }
    case ValueKind::Datetime: {
      // The one-key object keeps a datetime distinct from a plain string.
      Json object = Json::object();
      object[std::string(kDatetimeJsonKey)] = value.as_datetime()->text;
      return object;
    }
    case ValueKind::Array:
    case ValueKind::Table: break;  // converted by to_json_with
  }
  return Json(nullptr);
}

}  // namespace

ResultOf<nlohmann::ordered_json, TomlError> to_json(const Value& value) { return to_json_with(value, scalar_to_json); }

}  // namespace kyr::core::toml
