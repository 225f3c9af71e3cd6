#include "core/async/deadline_wheel.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kyr::core {

namespace asio = boost::asio;

// The wheel outlives the call: this deadline holds it.
Deadline::~Deadline() {
  if (wheel_ && !cancelled_) wheel_->cancel(*this);
}

// The timer task. It holds the wheel weakly: the wheel's owner and its linked deadlines
// keep it, and the task ends at its next look once they are gone.
struct DeadlineWheelTask {
  static asio::awaitable<void> run(std::weak_ptr<DeadlineWheel> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      DeadlineWheel::Clock::time_point next;
      {
        auto wheel = weak.lock();
        if (!wheel) co_return;
        next = wheel->fire_due(DeadlineWheel::Clock::now());
      }
      timer.expires_at(next);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
};

std::shared_ptr<DeadlineWheel> DeadlineWheel::start(const asio::any_io_executor& executor) {
  std::shared_ptr<DeadlineWheel> wheel(new DeadlineWheel());
  asio::co_spawn(executor, DeadlineWheelTask::run(wheel), asio::detached);
  return wheel;
}

bool DeadlineWheel::add(Deadline& deadline, Clock::time_point when, void (*expire)(void*), void* target) {
  std::lock_guard lock(mutex_);
  if (quiet_) {
    wanted_ = true;
    return false;
  }
  if (!deadline.wheel_) deadline.wheel_ = shared_from_this();
  deadline.linked_ = true;
  deadline.cancelled_ = false;
  deadline.when_ = when;
  deadline.expire_ = expire;
  deadline.target_ = target;
  // Most waits of one kind share a limit, so a new deadline usually goes last. A short one
  // among long ones (a connection's next tick beside the limits of its requests) goes near
  // the front: its place is sought from whichever end is nearer in time. Equal times keep
  // the order they were added in.
  Deadline* after = nullptr;  // none: first
  if (tail_ != nullptr && when >= tail_->when_) {
    after = tail_;
  } else if (head_ != nullptr && when >= head_->when_) {
    if (when - head_->when_ < tail_->when_ - when) {
      after = head_;
      while (after->next_ != nullptr && after->next_->when_ <= when) after = after->next_;
    } else {
      after = tail_;
      while (after->when_ > when) after = after->prev_;
    }
  }
  deadline.prev_ = after;
  deadline.next_ = after != nullptr ? after->next_ : head_;
  (deadline.next_ != nullptr ? deadline.next_->prev_ : tail_) = &deadline;
  (after != nullptr ? after->next_ : head_) = &deadline;
  ++count_;
  return true;
}

void DeadlineWheel::unlink_locked(Deadline& deadline) {
  (deadline.prev_ != nullptr ? deadline.prev_->next_ : head_) = deadline.next_;
  (deadline.next_ != nullptr ? deadline.next_->prev_ : tail_) = deadline.prev_;
  deadline.prev_ = deadline.next_ = nullptr;
  deadline.linked_ = false;
  --count_;
}

bool DeadlineWheel::cancel(Deadline& deadline) {
  std::lock_guard lock(mutex_);
  deadline.cancelled_ = true;
  if (!deadline.linked_) return false;
  unlink_locked(deadline);
  return true;
}

std::size_t DeadlineWheel::pending() const {
  std::lock_guard lock(mutex_);
  return count_;
}

DeadlineWheel::Clock::time_point DeadlineWheel::fire_due(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  while (head_ != nullptr && head_->when_ <= now) {
    Deadline& due = *head_;
    unlink_locked(due);
    due.expire_(due.target_);
  }
  if (count_ > 0 || wanted_) {
    last_busy_ = now;
    quiet_ = false;
    wanted_ = false;
  } else if (now - last_busy_ >= kQuietAfter) {
    quiet_ = true;
  }
  if (quiet_) return now + kQuietLook;
  const auto tick = now + kTick;
  return head_ != nullptr ? std::min(head_->when_, tick) : tick;
}

}  // namespace kyr::core
