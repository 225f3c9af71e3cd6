#pragma once
// RFC 3339 text of a UTC instant, with the fraction of a second in 0, 3, 6 or 9
// digits: the fewest that show every non-zero sub-second digit.
#include <chrono>
#include <string>

namespace kyr::core {

using UtcNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// How the UTC offset is written: "Z" or "+00:00".
enum class UtcOffsetForm { Z, PlusZero };

// e.g. 2025-01-02T03:04:05.250+00:00, 2025-01-02T03:04:05Z.
[[nodiscard]] std::string format_rfc3339(UtcNanos instant, UtcOffsetForm offset);

// The current system time, to the clock's resolution.
[[nodiscard]] UtcNanos utc_now();

}  // namespace kyr::core
