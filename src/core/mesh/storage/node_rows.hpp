#pragma once
// Helpers of the `nodes` rows (the operations are SqliteStorage's).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kyr::core::mesh {

// Labels as stored: a JSON object of string values, blanks allowed after it. Anything
// else reads as no labels.
std::map<std::string, std::string> parse_node_labels(std::string_view text);

// Unix seconds as a UTC time; none outside the years -262143 to 262142.
std::optional<std::chrono::sys_seconds> unix_seconds_to_utc(std::int64_t seconds);

}  // namespace kyr::core::mesh
