#pragma once
// A monotonic clock that can also be waited on, injected where time decides behaviour
// (expiry deadlines) so that tests move time by hand instead of sleeping.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/async/wait_list.hpp"

namespace kyr::core {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  [[nodiscard]] virtual TimePoint now() const = 0;
  // Completes once now() has reached `deadline` (at once when it has). Supports
  // per-operation cancellation, so it can lose a `||` race or be aborted.
  virtual boost::asio::awaitable<void> sleep_until(TimePoint deadline) = 0;

  // `now` plus `seconds` whole seconds, or TimePoint::max() when that is past the
  // clock's range.
  [[nodiscard]] static TimePoint add_seconds(TimePoint now, std::uint64_t seconds);
};

// The process's steady clock; waits on an Asio timer.
std::shared_ptr<Clock> steady_clock();

// A clock that stands still until advanced. Waiters wake on the advance that reaches
// their deadline, on the executor they waited from.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));

  [[nodiscard]] TimePoint now() const override;
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) override;

  void advance(Duration by);

 private:
  struct State {
    std::mutex mutex;
    detail::ParkList waiters;
    TimePoint now;
    void abandon(detail::Parked& p, detail::ParkList& list) { list.abandon(p); }
  };
  std::shared_ptr<State> state_;
};

}  // namespace kyr::core
