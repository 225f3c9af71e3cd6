#pragma once
// Bounded multi-producer multi-consumer queue between coroutines. try_send never waits
// and tells a full queue from a closed one, handing the value back either way; send()
// is the variant that waits for room (suspending, never blocking a thread).
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/async/async_error.hpp"
#include "core/common/result.hpp"
#include "core/async/recycling_allocator.hpp"
#include "core/async/ring_queue.hpp"
#include "core/async/wait_list.hpp"

namespace kyr::core {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  ParkList receivers_waiting;  // nothing to take
  ParkList senders_waiting;    // no room
  RingQueue<T> queue;
  const std::size_t capacity;
  // Counted without the mutex: a copied or dropped sender (one per delivery on the
  // message path) then costs one atomic operation. Only the last drop takes the mutex, to
  // wake the receivers; they read the count under it. Receivers likewise: the last one
  // takes the mutex to empty and close the channel, and a sender that reads the count
  // first finds the channel closed a moment sooner.
  std::atomic<std::size_t> senders{1};
  std::atomic<std::size_t> receivers{1};
  bool closed = false;  // close() was called, or every receiver is gone

  void abandon(Parked& p, ParkList& list) { list.abandon(p); }

  // Closed for sending.
  [[nodiscard]] bool send_closed_locked() const { return closed || receivers.load(std::memory_order_acquire) == 0; }
  // Nothing more will ever arrive.
  [[nodiscard]] bool drained_locked() const { return queue.empty() && (closed || senders.load() == 0); }
  // A receiver need not wait: a value is there, or none ever will be.
  [[nodiscard]] bool receivable_locked() const { return !queue.empty() || drained_locked(); }

  void close_locked() {
    closed = true;
    receivers_waiting.signal_all();
    senders_waiting.signal_all();
  }
};

}  // namespace detail

template <class T>
class BoundedReceiver;

// Copyable: each copy is one more sender. The channel closes for receivers (after they
// have drained it) when the last sender is gone.
template <class T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& other) : state_(other.state_) { add(); }
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() { drop(); }

  // Queues `value` without waiting. Full when the queue holds its capacity; Closed when
  // the channel was closed or every receiver is gone. Either error carries the value.
  // Taken by reference: moved into the queue, or into the error, once.
  ResultOf<void, SendError<T>> try_send(T&& value) const {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    if (state_->send_closed_locked()) return fail(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    if (state_->queue.size() >= state_->capacity) {
      return fail(SendError<T>{SendError<T>::Kind::Full, std::move(value)});
    }
    state_->queue.push_back(std::move(value));
    state_->receivers_waiting.signal_one();
    return {};
  }

  // A copy of `value`, offered as above.
  ResultOf<void, SendError<T>> try_send(const T& value) const { return try_send(T(value)); }

  // Queues `value`, waiting while the queue is full. Fails only with Closed.
  boost::asio::awaitable<ResultOf<void, SendError<T>>> send(T value) const { return send_on(state_, std::move(value)); }

  // Closes the channel: sends fail from now on, receivers still get what is queued.
  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
  }

  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->send_closed_locked();
  }

  // Values queued at this moment.
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Nothing queued and not closed for sending, both read under one lock.
  [[nodiscard]] bool empty_and_open() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && !state_->send_closed_locked();
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_channel(std::size_t capacity);
  explicit BoundedSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static boost::asio::awaitable<ResultOf<void, SendError<T>>> send_on(std::shared_ptr<detail::ChannelState<T>> state,
                                                                        T value) {
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->send_closed_locked()) co_return fail(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
        if (state->queue.size() < state->capacity) {
          state->queue.push_back(std::move(value));
          state->receivers_waiting.signal_one();
          co_return ResultOf<void, SendError<T>>{};
        }
      }
      co_await detail::park_unless(state, &detail::ChannelState<T>::senders_waiting, [](detail::ChannelState<T>& s) {
        return s.send_closed_locked() || s.queue.size() < s.capacity;
      });
    }
  }

  // A copy is made from a live sender, so the count is never 0 here.
  void add() {
    if (!state_) return;
    state_->senders.fetch_add(1, std::memory_order_relaxed);
  }

  void drop() {
    if (!state_) return;
    // The last handle of all (no receiver, no waiter holds the state): nobody is left to
    // wake, and the state goes with this one.
    if (state_.use_count() == 1) return;
    if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard lock(state_->mutex);
    state_->receivers_waiting.signal_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Copyable: each copy is one more receiver, and each value goes to one of them. When the
// last receiver is gone the channel closes and the values still queued are dropped.
template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver(const BoundedReceiver& other) : state_(other.state_) { add(); }
  BoundedReceiver(BoundedReceiver&& other) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedReceiver() { drop(); }

  // The next value, waiting while the queue is empty; Closed once every sender is gone
  // (or the channel was closed) and the queue is drained.
  boost::asio::awaitable<ResultOf<T, RecvError>> recv() const { return recv_on(state_); }

  // recv() into the caller's own place (emplaced there): a value taken in a loop is moved
  // once, out of the queue, not again through the coroutine's result and the caller's
  // variable. `slot` must outlive the returned awaitable; the caller resets it once done
  // with the value, so that what the value owns is not held until the next one.
  boost::asio::awaitable<ResultOf<void, RecvError>> recv_into(std::optional<T>& slot) const {
    return detail::park_take(
        state_, &detail::ChannelState<T>::receivers_waiting,
        [](detail::ChannelState<T>& s) { return s.receivable_locked(); },
        [&slot](detail::ChannelState<T>& s) {
          return put_locked(s, [&slot](T&& value) { slot.emplace(std::move(value)); });
        });
  }

  // Waits until a value is queued or nothing more will arrive, taking nothing: for a
  // single receiver that takes its values later (with try_recv, or under a lock of its
  // own). One coroutine frame fewer than recv(). True when it had to wait.
  boost::asio::awaitable<bool> wait_ready() const {
    return detail::park_unless(state_, &detail::ChannelState<T>::receivers_waiting,
                               [](detail::ChannelState<T>& s) { return s.receivable_locked(); });
  }

  // Without waiting: the next value, Empty, or Closed.
  ResultOf<T, RecvError> try_recv() const {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    return take_locked(*state_);
  }

  // try_recv into the caller's own place for the value (move-assigned there), so that a
  // value passed up through several waits is moved once, not at every one.
  ResultOf<void, RecvError> try_recv_into(T& slot) const {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    return put_locked(*state_, [&slot](T&& value) { slot = std::move(value); });
  }

  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
  }

  // Values queued at this moment.
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_channel(std::size_t capacity);
  explicit BoundedReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // One named result on every road, built in the caller's place: the value is moved
  // once here, not again into the result.
  static ResultOf<T, RecvError> take_locked(detail::ChannelState<T>& s) {
    ResultOf<T, RecvError> out(std::unexpect, RecvError::empty());
    if (auto taken = put_locked(s, [&out](T&& value) { out.emplace(std::move(value)); }); !taken) {
      out = fail(std::move(taken.error()));
    }
    return out;
  }

  // The next value handed to `put`, its room to a waiting sender; else Empty or Closed.
  template <class Put>
  static ResultOf<void, RecvError> put_locked(detail::ChannelState<T>& s, Put put) {
    if (s.queue.empty()) return fail(s.closed || s.senders.load() == 0 ? RecvError::closed() : RecvError::empty());
    put(std::move(s.queue.front()));
    s.queue.pop_front();
    s.senders_waiting.signal_one();
    return {};
  }

  static boost::asio::awaitable<ResultOf<T, RecvError>> recv_on(std::shared_ptr<detail::ChannelState<T>> state) {
    return detail::park_take(
        std::move(state), &detail::ChannelState<T>::receivers_waiting,
        [](detail::ChannelState<T>& s) { return s.receivable_locked(); },
        [](detail::ChannelState<T>& s) { return take_locked(s); });
  }

  void add() {
    if (!state_) return;
    state_->receivers.fetch_add(1, std::memory_order_relaxed);
  }

  void drop() {
    if (!state_) return;
    // The last handle of all: nobody can send or wait any more, and what is still queued
    // goes with the state, outside any lock.
    if (state_.use_count() == 1) return;
    if (state_->receivers.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::vector<T> dropped;  // destroyed outside the lock: values may own other channels' ends
    {
      std::lock_guard lock(state_->mutex);
      dropped = state_->queue.take_all();
      state_->close_locked();
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least 1), with its first sender and
// receiver.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  assert(capacity > 0);
  // Channels are made per request (a reply's), so their state is recycled.
  auto state = std::allocate_shared<detail::ChannelState<T>>(RecyclingAllocator<detail::ChannelState<T>>(),
                                                              capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace kyr::core
