/*
 * Gets one expiry callback to the executor, from a shared wheel if it accepts the deadline and
 * otherwise from a timer owned here.
 */
#include "core/runtime/process/exchange_deadline.hpp"

#include <boost/asio/post.hpp>

namespace kyr::core::process {

namespace asio = boost::asio;

void ExchangeDeadline::arm(const asio::any_io_executor& executor, Clock::time_point when, DeadlineWheel* wheel,
                           std::function<void()> on_expiry) {
  // Both are stored before the wheel learns of this object, because expire_from_wheel reads them
  // when it fires.
  executor_ = executor;
  on_expiry_ = std::move(on_expiry);
  if (wheel != nullptr && wheel->add(on_wheel_, when, &ExchangeDeadline::expire_from_wheel, this)) return;
  timer_.emplace(executor_, when);
  timer_->async_wait([expiry = on_expiry_](const boost::system::error_code& ec) {
    if (!ec) expiry();
  });
}

// Runs under the wheel's lock, with this deadline still linked (so still alive).
void ExchangeDeadline::expire_from_wheel(void* self) {
  auto* deadline = static_cast<ExchangeDeadline*>(self);
  asio::post(deadline->executor_, deadline->on_expiry_);
}

}  // namespace kyr::core::process
