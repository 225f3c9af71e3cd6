#pragma once
// Number range faults inside values that a reading drops.
#include <optional>

#include "core/formats/toml/error.hpp"
#include "core/formats/toml/value.hpp"

namespace kyr::core::toml {

// A value that a reading skips still has its numbers converted: walking it the same
// way (table keys in byte order, array items in order), returns the first integer
// literal that no 128-bit integer holds ("integer number overflowed") or float
// literal beyond the double range ("floating-point number overflowed"), with the
// number's span and the keys from `value` down to it; nothing when all numbers fit.
[[nodiscard]] std::optional<TomlError> check_number_ranges(const Value& value);

}  // namespace kyr::core::toml
