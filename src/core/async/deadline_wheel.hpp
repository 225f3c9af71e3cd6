#pragma once
// The deadlines of many short waits on one executor, served by one timer task instead of a
// timer each. Adding and removing a deadline takes one lock and never touches the timer,
// so an answer that arrives in time costs no wake-up of another thread. A deadline fires
// at most one tick late.
//
// The timer task ticks only while deadlines come and go; after a quiet second it only
// looks in now and then, and a wait that arrives then is refused (the caller uses a timer
// of its own) and wakes the task up for the ones after it. It ends once the wheel is gone.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <mutex>

namespace kyr::core {

class DeadlineWheel;

// One deadline, kept in the waiting coroutine's own frame; linked into a wheel by
// DeadlineWheel::add and unlinked by cancel, by its firing, or by its destructor.
class Deadline {
 public:
  Deadline() = default;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();

 private:
  friend class DeadlineWheel;
  std::shared_ptr<DeadlineWheel> wheel_;  // set by add, kept to the end
  bool linked_ = false;                   // under the wheel's lock
  // Set by the owner's cancel, cleared by its add: then the end need not lock the wheel
  // again. Only the owner writes it (under the lock), so the owner reads it freely.
  bool cancelled_ = false;
  std::chrono::steady_clock::time_point when_{};
  void (*expire_)(void*) = nullptr;
  void* target_ = nullptr;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
};

class DeadlineWheel : public std::enable_shared_from_this<DeadlineWheel> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kTick = std::chrono::milliseconds(5);
  static constexpr Clock::duration kQuietAfter = std::chrono::seconds(1);
  static constexpr Clock::duration kQuietLook = std::chrono::milliseconds(50);

  // Starts the wheel's timer task on `executor`.
  static std::shared_ptr<DeadlineWheel> start(const boost::asio::any_io_executor& executor);

  DeadlineWheel(const DeadlineWheel&) = delete;
  DeadlineWheel& operator=(const DeadlineWheel&) = delete;

  // Links `deadline`: once `when` has passed, `expire(target)` runs on the timer task
  // with the wheel's lock held, so it must be short and must not call the wheel; `target`
  // must stay valid while the deadline is linked. False (nothing linked) while the wheel
  // is quiet: the caller then keeps its own time.
  bool add(Deadline& deadline, Clock::time_point when, void (*expire)(void*), void* target);
  // Unlinks `deadline`; true when it had not fired.
  bool cancel(Deadline& deadline);

  // Deadlines linked now (for tests).
  [[nodiscard]] std::size_t pending() const;

 private:
  DeadlineWheel() = default;
  // Fires what is due; returns when to look next.
  Clock::time_point fire_due(Clock::time_point now);
  void unlink_locked(Deadline& deadline);
  friend struct DeadlineWheelTask;

  mutable std::mutex mutex_;
  Deadline* head_ = nullptr;  // earliest first
  Deadline* tail_ = nullptr;
  std::size_t count_ = 0;
  bool quiet_ = false;    // the timer task only looks in now and then
  bool wanted_ = false;   // a wait was refused while quiet
  Clock::time_point last_busy_ = Clock::now();
};

}  // namespace kyr::core
