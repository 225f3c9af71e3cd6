#pragma once
// One-shot channel: one value, sent once and received once; typically a reply path.
// The receiver learns that no value will come when the sender is dropped unsent.
#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/async_error.hpp"
#include "core/common/result.hpp"
#include "core/async/wait_list.hpp"

namespace kyr::core {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  ParkList waiters;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped unsent
  bool receiver_gone = false;

  void abandon(Parked& p, ParkList& list) { list.abandon(p); }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers `value` and uses the sender up. Closed (with the value back) when the
  // receiver is already gone.
  ResultOf<void, SendError<T>> send(T value) && {
    assert(state_);
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    if (state->receiver_gone) return fail(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    state->value.emplace(std::move(value));
    state->waiters.signal_all();
    return {};
  }

  // The receiver is gone: a value sent now would be dropped.
  [[nodiscard]] bool is_closed() const {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_done = true;
    state_->waiters.signal_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The value; Closed when the sender was dropped without sending, or the value was
  // already taken.
  boost::asio::awaitable<ResultOf<T, RecvError>> recv() const { return recv_on(state_); }

  // Without waiting: the value, Empty while the sender still holds it back, or Closed.
  ResultOf<T, RecvError> try_recv() const {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  static ResultOf<T, RecvError> take_locked(detail::OneshotState<T>& s) {
    if (s.value) {
      T value = std::move(*s.value);
      s.value.reset();
      return value;
    }
    return fail(s.sender_done ? RecvError::closed() : RecvError::empty());
  }

  static boost::asio::awaitable<ResultOf<T, RecvError>> recv_on(std::shared_ptr<detail::OneshotState<T>> state) {
    // The sender signals once, when it sends or goes, so one wake-up is final.
    co_await detail::park_unless(state, &detail::OneshotState<T>::waiters,
                                 [](detail::OneshotState<T>& s) { return s.sender_done; });
    std::lock_guard lock(state->mutex);
    co_return take_locked(*state);
  }

  void drop() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->value);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kyr::core
