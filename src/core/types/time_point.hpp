#pragma once
// A wall-clock instant as seconds relative to the Unix epoch (negative before
// it) and nanoseconds counted forward from `secs`.
#include <chrono>
#include <cstdint>

namespace kyr::core {

struct TimePoint {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  bool operator==(const TimePoint&) const = default;
};

// The wall clock now.
[[nodiscard]] inline TimePoint wall_clock_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs);
  return TimePoint{secs.count(), static_cast<std::uint32_t>(nanos.count())};
}

}  // namespace kyr::core
