#pragma once
// The time limit of one request to a process module, armed once its envelope is out.
//
// Nothing is armed or cancelled per read: the deadline sits on a deadline wheel when the
// wheel is awake (an answer in time then touches no timer), else on a timer of its own.
// Its expiry never runs under the wheel's lock: it is posted to the executor, so it may
// take the connection's lock, and it may still run after the deadline is gone (it must
// then find nothing to do).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "core/async/deadline_wheel.hpp"

namespace kyr::core::process {

class ExchangeDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  ExchangeDeadline() = default;
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;
  ~ExchangeDeadline() = default;  // `on_wheel_` unlinks itself; the timer's wait is cancelled

  // Once only. `wheel` may be null.
  void arm(const boost::asio::any_io_executor& executor, Clock::time_point when, DeadlineWheel* wheel,
           std::function<void()> on_expiry);

 private:
  static void expire_from_wheel(void* self);

  boost::asio::any_io_executor executor_;
  std::function<void()> on_expiry_;
  std::optional<boost::asio::steady_timer> timer_;  // when the wheel refused
  // Last, so it is unlinked before anything its expiry reads goes.
  Deadline on_wheel_;
};

}  // namespace kyr::core::process
