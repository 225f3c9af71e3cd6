/*
 * Counts restarts and turns the count into a wait or a refusal. should_restart answers without
 * counting, while record_restart counts and moves the window's start. Both take the wait from the
 * same formula. The counters are atomics, readable without the lock; the window's start is touched
 * only under the mutex.
 */
#include "core/runtime/process/restart_policy.hpp"

#include <algorithm>

#include "core/log/log.hpp"
#include "core/runtime/process/supervision.hpp"

namespace kyr::core::process {

namespace {

std::chrono::seconds backoff_for(std::uint32_t count) {
  // The shift stops at 4: counts 0, 1, 2, 3 and 4 give 1, 2, 4, 8 and 16 s, and a higher count
  // stays at 16.
  return std::chrono::seconds(std::uint64_t{1} << std::min<std::uint32_t>(count, 4));
}

}  // namespace

RestartPolicy::RestartPolicy(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : steady_clock()) {}

std::optional<std::chrono::seconds> RestartPolicy::should_restart() {
  const auto now = clock_->now();
  const std::uint32_t count = restart_count_.load();
  std::lock_guard lock(window_mutex_);
  if (window_start_) {
    // A clock reading earlier than the window's start counts as no time passed.
    const auto elapsed = now > *window_start_ ? now - *window_start_ : Clock::Duration::zero();
    if (elapsed >= kRateLimitWindow) {
      KYR_LOG_DEBUG(kSupervisionLogTarget, "Rate limit window elapsed, resetting restart counter",
                    {{"elapsed_secs", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()}});
      restart_count_.store(0);
      last_backoff_secs_.store(0);
      // Equals backoff_for(0); the old window start stays until record_restart replaces it.
      return std::chrono::seconds(1);
    }
  }
  if (count >= kMaxRestarts) {
    KYR_LOG_ERROR(kSupervisionLogTarget, "Restart rate limit exceeded - module marked as FAILED",
                  {{"restart_count", count}, {"max_restarts", kMaxRestarts}});
    return std::nullopt;
  }
  return backoff_for(count);
}

std::chrono::seconds RestartPolicy::record_restart() {
  const auto now = clock_->now();
  const std::uint32_t n = restart_count_.fetch_add(1) + 1;
  {
    std::lock_guard lock(window_mutex_);
    window_start_ = now;
  }
  // n includes this restart, so the third one (n = 3) waits backoff_for(2) = 4 s.
  const auto backoff = backoff_for(n - 1);
  last_backoff_secs_.store(static_cast<std::uint32_t>(backoff.count()));
  KYR_LOG_INFO(kSupervisionLogTarget, "Restart scheduled with exponential backoff",
               {{"restart_count", n}, {"backoff_secs", backoff.count()}});
  return backoff;
}

}  // namespace kyr::core::process
