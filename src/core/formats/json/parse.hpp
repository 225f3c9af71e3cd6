#pragma once
// JSON text to `nlohmann::ordered_json`, the one JSON value type of the code base.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/formats/json/error.hpp"
#include "core/common/result.hpp"

namespace kyr::core::json {

// Parses one JSON document: a value with optional blanks around it. Objects keep
// their members in text order; a member name given twice keeps the place of its
// first occurrence and the value of its last. Non-negative integers that fit 64
// bits become unsigned numbers, negative ones signed numbers, all other numbers
// doubles. At most 127 arrays and objects may be open at once. Errors carry the
// exact texts and positions documented in error.hpp ("trailing characters",
// "recursion limit exceeded", ...). Pure function; safe on any thread.
[[nodiscard]] ResultOf<nlohmann::ordered_json, ParseError> parse(std::string_view text);

}  // namespace kyr::core::json
