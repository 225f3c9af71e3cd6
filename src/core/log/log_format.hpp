#pragma once
// The two line forms of a log event: human-readable text and one JSON object.
#include <fmt/format.h>

#include <cstdint>

#include "core/log/log_event.hpp"

namespace kyr::core::log {

enum class LogFormat : std::uint8_t { Text, Json };

// `2024-05-01T12:00:00.123456Z  INFO kyr_host::config: Loaded configuration path=/etc/kyr.toml layers=3`
// Text values are quoted when they are empty or hold blanks, quotes, `=`, backslashes or
// control characters. Control characters in the message, keys and values are escaped,
// so one event is always one line. With `color`, the level carries ANSI colours.
void format_text(const Event& event, bool color, fmt::memory_buffer& out);

// `{"timestamp":"2024-05-01T12:00:00.123456Z","level":"INFO","target":"kyr_host::config",
//   "fields":{"message":"Loaded configuration","path":"/etc/kyr.toml","layers":3}}`
// Numbers and flags are JSON numbers and booleans; a float that is not finite is written
// as a string ("NaN", "inf", "-inf"). Invalid UTF-8 becomes U+FFFD. A field named
// `message` is written as `message_field`, so it cannot shadow the event's message.
void format_json(const Event& event, fmt::memory_buffer& out);

// RFC 3339 in UTC with microseconds.
void format_timestamp(std::chrono::system_clock::time_point t, fmt::memory_buffer& out);

}  // namespace kyr::core::log
