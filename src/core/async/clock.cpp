/*
 * Two clocks share one interface: the steady one waits on a timer of its own for each call, the
 * manual one parks waiters until advance() moves the time.
 */
#include "core/async/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kyr::core {

namespace asio = boost::asio;

namespace {

class SteadyClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep_until(TimePoint deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    // A cancelled wait leaves here as an exception, since use_awaitable throws on error.
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

Clock::TimePoint Clock::add_seconds(TimePoint now, std::uint64_t seconds) {
  using std::chrono::duration_cast;
  // Whole seconds still representable after `now`.
  const auto room = duration_cast<std::chrono::seconds>(TimePoint::max() - now).count();
  // The sign is tested before the cast, which would turn a negative room into a huge one. With
  // room 100, 99 seconds are added and 100 give max().
  if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return TimePoint::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::shared_ptr<Clock> steady_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

ManualClock::ManualClock(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

asio::awaitable<void> ManualClock::sleep_until(TimePoint deadline) {
  // Every advance wakes every waiter; each looks again at its own deadline.
  auto state = state_;
  auto reached = [deadline](State& s) { return s.now >= deadline; };
  for (;;) {
    const bool parked = co_await detail::park_unless(state, &State::waiters, reached);
    // Not parked means the deadline was reached. With 10 s to go, an advance of 4 s wakes the
    // waiter, which finds 6 s left and parks again.
    if (!parked) co_return;
  }
}

void ManualClock::advance(Duration by) {
  std::lock_guard lock(state_->mutex);
  state_->now += by;
  state_->waiters.signal_all();
}

}  // namespace kyr::core
