#include "core/runtime/process/module_output_limiter.hpp"

#include <utility>

namespace kyr::core::process {

namespace {

std::unique_ptr<RateLimiter> bucket(std::uint64_t rate, const std::shared_ptr<Clock>& clock) {
  if (rate == 0) return nullptr;
  // The buckets run on the limiter's clock, so tests move all of it by hand.
  return std::make_unique<RateLimiter>(rate, [clock] {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now().time_since_epoch()).count();
    return ns < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ns);
  });
}

}  // namespace

ModuleOutputLimiter::ModuleOutputLimiter(ModuleOutputLimits limits, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      lines_(bucket(limits.lines_per_second, clock_)),
      bytes_(bucket(limits.bytes_per_second, clock_)) {}

ModuleOutputLimiter::Verdict ModuleOutputLimiter::admit(std::size_t bytes) {
  // Lines first: in a flood of short lines their budget runs out first, and a refused
  // line takes no bytes.
  if ((!lines_ || lines_->try_acquire()) && (!bytes_ || bytes_->try_acquire(bytes))) return Verdict::Log;
  std::lock_guard lock(mutex_);
  ++dropped_;
  if (first_drop_) return Verdict::Drop;
  first_drop_ = clock_->now();
  return Verdict::DropFirst;
}

Clock::TimePoint ModuleOutputLimiter::report_due() const {
  std::lock_guard lock(mutex_);
  return first_drop_ ? *first_drop_ + kReportInterval : Clock::TimePoint::min();
}

std::optional<std::uint64_t> ModuleOutputLimiter::take_report() {
  std::lock_guard lock(mutex_);
  if (!first_drop_) return std::uint64_t{0};
  if (clock_->now() < *first_drop_ + kReportInterval) return std::nullopt;
  first_drop_.reset();
  return std::exchange(dropped_, 0);
}

}  // namespace kyr::core::process
