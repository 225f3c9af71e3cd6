/*
 * Walks a value tree depth first and stops at the first number flagged as out of range, adding the
 * key of each table it leaves on the way back up.
 */
#include "core/formats/toml/number_check.hpp"

namespace kyr::core::toml {

std::optional<TomlError> check_number_ranges(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Integer:
      if (value.as_integer()->overflowed()) return TomlError(TomlError::Kind::IntegerOverflow, {}, value.span());
      return std::nullopt;
    case ValueKind::Float:
      if (value.as_float()->overflow) return TomlError(TomlError::Kind::FloatOverflow, {}, value.span());
      return std::nullopt;
    case ValueKind::Array:
      for (const Value& item : value.as_array()->items) {
        if (auto error = check_number_ranges(item)) return error;
      }
      return std::nullopt;
    case ValueKind::Table:
      for (const TableEntry& entry : *value.as_table()) {
        if (auto error = check_number_ranges(entry.value)) {
          // The innermost key is prepended first, so a fault under `a.b` ends with the path a, b.
          // Array positions add nothing.
          error->prepend_key(entry.key);
          return error;
        }
      }
      return std::nullopt;
    case ValueKind::String:
    case ValueKind::Boolean:
    case ValueKind::Datetime: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kyr::core::toml
