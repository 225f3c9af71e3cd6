#pragma once
// What of a process module's standard output and error the host logs: at most so many
// lines and bytes a second per module (both streams together). Lines past that are
// dropped, never waited for, so the pipes are read at full speed and a chatty module
// cannot flood the host's log; how many were dropped is reported at most once a second.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/clock.hpp"
#include "core/async/rate_limiter.hpp"

namespace kyr::core::process {

inline constexpr std::uint64_t kDefaultModuleOutputLinesPerSecond = 1000;
inline constexpr std::uint64_t kDefaultModuleOutputBytesPerSecond = 1 << 20;

struct ModuleOutputLimits {
  // 0: no limit of that kind. A line longer than the bytes budget is always dropped.
  std::uint64_t lines_per_second = kDefaultModuleOutputLinesPerSecond;
  std::uint64_t bytes_per_second = kDefaultModuleOutputBytesPerSecond;

  bool operator==(const ModuleOutputLimits&) const = default;
};

class ModuleOutputLimiter {
 public:
  static constexpr std::chrono::seconds kReportInterval{1};

  enum class Verdict {
    Log,        // within both budgets
    Drop,       // counted for the pending report
    DropFirst,  // the first drop since the last report: its report is due at report_due()
  };

  explicit ModuleOutputLimiter(ModuleOutputLimits limits, std::shared_ptr<Clock> clock = steady_clock());
  ModuleOutputLimiter(const ModuleOutputLimiter&) = delete;
  ModuleOutputLimiter& operator=(const ModuleOutputLimiter&) = delete;

  // One line of `bytes` bytes. Safe from several threads (a module's two streams).
  [[nodiscard]] Verdict admit(std::size_t bytes);

  // A second after the first drop not yet reported; the past when none is pending.
  [[nodiscard]] Clock::TimePoint report_due() const;
  // The lines dropped since the last report, once its time has come (none before); the
  // next drop then starts a new report. 0 when nothing is pending.
  [[nodiscard]] std::optional<std::uint64_t> take_report();

  [[nodiscard]] const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<RateLimiter> lines_;  // null: unlimited
  std::unique_ptr<RateLimiter> bytes_;
  mutable std::mutex mutex_;  // the report's state only; never held while logging
  std::uint64_t dropped_ = 0;
  std::optional<Clock::TimePoint> first_drop_;
};

}  // namespace kyr::core::process
