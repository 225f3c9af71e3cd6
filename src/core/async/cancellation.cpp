/*
 * One shared State holds a one-way flag and the coroutines parked on it; cancel() sets the flag
 * and signals them under one mutex, so no waiter can check the flag and then miss its wake-up.
 */
#include "core/async/cancellation.hpp"

#include <atomic>
#include <mutex>

#include "core/async/wait_list.hpp"

namespace kyr::core {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};  // read without the mutex by is_cancelled()
  std::mutex mutex;
  detail::ParkList waiters;

  void abandon(detail::Parked& p, detail::ParkList& list) { list.abandon(p); }
};

namespace {

// Taken by value: the coroutine's frame keeps the state alive if every token goes during the wait.
boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<CancellationToken::State> state) {
  // Signals are sent only on cancellation, so one wake-up is final.
  co_await detail::park_unless(state, &CancellationToken::State::waiters,
                               [](CancellationToken::State& s) { return s.cancelled.load(std::memory_order_relaxed); });
}

boost::asio::awaitable<void> already_cancelled() { co_return; }

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  state_->waiters.signal_all();
}

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

// Not a coroutine itself: the flag is read at the call, and wait_cancelled looks again before
// parking.
boost::asio::awaitable<void> CancellationToken::cancelled() const {
  if (is_cancelled()) return already_cancelled();
  return wait_cancelled(state_);
}

}  // namespace kyr::core
