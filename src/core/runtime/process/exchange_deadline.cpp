#include "core/runtime/process/exchange_deadline.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;

ExchangeDeadline::ExchangeDeadline(IpcStream& stream, Clock::time_point when, DeadlineWheel* wheel)
    : when_(when), shared_(std::make_shared<Shared>(stream.get_executor(), stream)) {
  if (wheel != nullptr && wheel->add(on_wheel_, when, &ExchangeDeadline::expire_from_wheel, this)) return;
  timer_.emplace(shared_->executor, when);
  timer_->async_wait([shared = shared_](const boost::system::error_code& ec) {
    if (!ec) expire(shared);
  });
}

// `on_wheel_` is unlinked (under the wheel's lock) before `shared_` goes, so an expiry
// running on the wheel still finds it.
ExchangeDeadline::~ExchangeDeadline() {
  std::lock_guard lock(shared_->mutex);
  shared_->ended = true;
}

void ExchangeDeadline::expire_from_wheel(void* self) { expire(static_cast<ExchangeDeadline*>(self)->shared_); }

void ExchangeDeadline::expire(const std::shared_ptr<Shared>& shared) {
  {
    std::lock_guard lock(shared->mutex);
    if (shared->ended) return;
    shared->expired = true;
  }
  cut_read(shared);
}

// Cancels the read under way, and again a tick later while it still runs: a cancel that
// falls between two steps of a read (one step's bytes arriving) would be lost.
void ExchangeDeadline::cut_read(const std::shared_ptr<Shared>& shared) {
  {
    std::lock_guard lock(shared->mutex);
    if (shared->ended || !shared->reading) return;
    boost::system::error_code ignored;
    shared->stream->cancel(ignored);
  }
  auto again = std::make_shared<asio::steady_timer>(shared->executor, DeadlineWheel::kTick);
  again->async_wait([shared, again](const boost::system::error_code&) { cut_read(shared); });
}

bool ExchangeDeadline::begin_read() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->expired || Clock::now() >= when_) return false;
  shared_->reading = true;
  return true;
}

bool ExchangeDeadline::end_read() {
  std::lock_guard lock(shared_->mutex);
  shared_->reading = false;
  return shared_->expired;
}

}  // namespace kyr::core::process
