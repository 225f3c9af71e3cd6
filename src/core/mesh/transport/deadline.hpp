#pragma once
// Runs one operation against a time limit on a strand of its own, so that the operation
// and its timer never complete on two threads at once. Nothing when the limit came first;
// the operation is then cancelled and has ended by the time this returns.
//
// The limit cancels the operation through a bound cancellation slot rather than racing
// it in a parallel group: a request pays for one spawned coroutine and one timer wait
// (no timer where a deadline wheel keeps the limit).
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "core/async/deadline_wheel.hpp"
#include "core/async/race.hpp"

namespace kyr::core::mesh {

namespace detail {

// Lives as long as the timer's handler, the wheel's posted expiry or the spawned
// operation needs it.
struct DeadlineState : std::enable_shared_from_this<DeadlineState> {
  explicit DeadlineState(const boost::asio::any_io_executor& on) : strand(on) {}
  boost::asio::any_io_executor strand;
  std::optional<boost::asio::steady_timer> timer;  // when no wheel took the deadline
  boost::asio::cancellation_signal signal;
  bool done = false;  // on the strand: the operation ended, a late expiry cancels nothing
  std::atomic<bool> expired{false};
  // Last, so it is unlinked (waiting out a firing wheel) before the rest goes.
  Deadline on_wheel;

  // On the strand.
  void expire() {
    if (done) return;
    expired.store(true);
    signal.emit(boost::asio::cancellation_type::terminal);
  }
  // On the wheel's task under its lock: only hands the expiry to the strand. A state
  // already going (its last owner dropped it) has nothing left to cancel.
  static void expire_from_wheel(void* target) {
    auto self = static_cast<DeadlineState*>(target)->weak_from_this().lock();
    if (self) boost::asio::post(self->strand, [self] { self->expire(); });
  }
};

template <class T>
boost::asio::awaitable<T> finish_on_strand(boost::asio::awaitable<T> op, std::shared_ptr<DeadlineState> state) {
  auto out = co_await std::move(op);
  state->done = true;
  co_return out;
}

}  // namespace detail

// `wheel`, when given and awake, keeps the limit instead of a timer of its own: an
// operation that ends in time then touches no timer and wakes no other thread. The
// limit may then pass up to one tick of the wheel late.
// `on`, when given, is the strand the operation runs on (one that must share a strand with
// others); otherwise a caller already on a strand lends it to the operation, which then
// starts and ends without a hop to another thread, and anyone else gets a new strand.
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit,
                                               DeadlineWheel* wheel = nullptr,
                                               std::optional<boost::asio::any_io_executor> on = std::nullopt) {
  namespace asio = boost::asio;
  // No co_await inside a conditional expression: g++ 12 miscompiles it.
  asio::any_io_executor strand;
  if (on) {
    strand = std::move(*on);
  } else {
    strand = strand_for(co_await asio::this_coro::executor);
  }
  auto state = std::make_shared<detail::DeadlineState>(strand);
  const auto when = std::chrono::steady_clock::now() + limit;
  if (wheel == nullptr || !wheel->add(state->on_wheel, when, &detail::DeadlineState::expire_from_wheel, state.get())) {
    // The handler runs on the strand, between two steps of the operation.
    state->timer.emplace(strand, when);
    state->timer->async_wait([state](const boost::system::error_code& ec) {
      if (!ec) state->expire();
    });
  }
  // The caller's own cancellation reaches the operation the same way.
  const asio::cancellation_state caller_state = co_await asio::this_coro::cancellation_state;
  auto caller = caller_state.slot();
  if (caller.is_connected()) {
    caller.assign([state](asio::cancellation_type type) {
      asio::post(state->strand, [state, type] {
        if (!state->done) state->signal.emit(type);
      });
    });
  }
  auto [thrown, value] =
      co_await asio::co_spawn(strand, detail::finish_on_strand(std::move(op), state),
                              asio::bind_cancellation_slot(state->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  // The expiry, if it came, ran before the operation's end: reading it here is ordered.
  const bool expired = state->expired.load();
  if (caller.is_connected()) caller.clear();
  if (state->timer) {
    // Back on the strand here: cancelled inline rather than posted, which would wake
    // another thread for it on every call.
    asio::dispatch(strand, [state] { state->timer->cancel(); });
  } else {
    wheel->cancel(state->on_wheel);
  }
  if (expired) co_return std::nullopt;
  if (thrown) std::rethrow_exception(thrown);
  co_return std::optional<T>(std::move(value));
}

}  // namespace kyr::core::mesh
