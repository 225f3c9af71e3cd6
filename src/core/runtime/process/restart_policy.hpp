#pragma once
// How often a crashed process module may be restarted and how long to wait first: at
// most five restarts while each follows the previous one within 60 s, spaced 1, 2, 4,
// 8 and 16 s apart. The window is measured from the most recent restart, so a module
// that crashes every 50 s is still given up after the fifth.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/clock.hpp"

namespace kyr::core::process {

class RestartPolicy {
 public:
  static constexpr std::chrono::seconds kRateLimitWindow{60};
  static constexpr std::uint32_t kMaxRestarts = 5;

  // The clock decides the window; tests pass a ManualClock.
  explicit RestartPolicy(std::shared_ptr<Clock> clock = steady_clock());

  // The wait before the next restart, or none when the module must be given up. A
  // window that has elapsed (60 s or more since the last restart) resets the count.
  [[nodiscard]] std::optional<std::chrono::seconds> should_restart();
  // Counts one restart, starts a new window now and returns its back-off.
  std::chrono::seconds record_restart();

  [[nodiscard]] std::uint32_t restart_count() const { return restart_count_.load(); }
  [[nodiscard]] std::uint32_t last_backoff_secs() const { return last_backoff_secs_.load(); }
  [[nodiscard]] const std::shared_ptr<Clock>& clock() const { return clock_; }
  // Before the policy is first used (tests move time by hand).
  void use_clock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex window_mutex_;  // short sections only, never across a wait
  std::optional<Clock::TimePoint> window_start_;
  std::atomic<std::uint32_t> restart_count_{0};
  std::atomic<std::uint32_t> last_backoff_secs_{0};
};

}  // namespace kyr::core::process
