#pragma once
// Bounded broadcast channel: one sender, any number of receivers, each receiving every
// value sent after it subscribed. Sending never waits: the buffer keeps the last
// `capacity` values, and a receiver that falls further behind is told how many it lost.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/async/async_error.hpp"
#include "core/common/result.hpp"
#include "core/async/wait_list.hpp"

namespace kyr::core {

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  ParkList waiters;  // receivers with nothing to read
  // Grows with the values sent up to `capacity`: a channel nobody sends much on (most
  // of them) never pays for its whole buffer.
  std::vector<T> ring;
  std::size_t capacity;
  std::uint64_t tail = 0;  // position of the next value sent; value p sits at ring[p % capacity]
  // Changed under `mutex`; atomic so that senders can skip building a value nobody
  // would receive without taking the lock.
  std::atomic<std::size_t> receivers{0};
  bool closed = false;

  void abandon(Parked& p, ParkList& list) { list.abandon(p); }

  [[nodiscard]] std::uint64_t oldest_locked() const { return tail > capacity ? tail - capacity : 0; }

  void push_locked(T value) {
    if (tail < capacity) {
      ring.push_back(std::move(value));  // slot tail is the next one: ring.size() == tail
    } else {
      ring[tail % capacity] = std::move(value);
    }
    ++tail;
  }
};

}  // namespace detail

template <class T>
class BroadcastSender;

// Receives by copy. One receiver serves one coroutine at a time; for another reader,
// take another receiver (resubscribe() or the sender's subscribe()).
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  // The next value; Lagged(n) when n values were overwritten before this receiver read
  // them (the next call returns the oldest value still kept); Closed once the sender is
  // gone and everything sent has been read. Empty is never returned.
  boost::asio::awaitable<ResultOf<T, RecvError>> recv() {
    // A member coroutine: the caller keeps the receiver while it awaits.
    for (;;) {
      auto got = try_recv();
      if (got || got.error().kind != RecvError::Kind::Empty) co_return got;
      const std::uint64_t want = next_;
      co_await detail::park_unless(state_, &detail::BroadcastState<T>::waiters,
                                   [want](detail::BroadcastState<T>& s) { return s.closed || want < s.tail; });
    }
  }

  // recv(), but a cancelled wait ends with none instead of throwing operation_aborted:
  // for the side of a race that loses nearly every time.
  boost::asio::awaitable<std::optional<ResultOf<T, RecvError>>> recv_unless_cancelled() {
    for (;;) {
      auto got = try_recv();
      if (got || got.error().kind != RecvError::Kind::Empty) co_return std::move(got);
      const std::uint64_t want = next_;
      const auto end = co_await detail::park_until(
          state_, &detail::BroadcastState<T>::waiters,
          [want](detail::BroadcastState<T>& s) { return s.closed || want < s.tail; });
      if (end == detail::ParkEnd::Cancelled) co_return std::nullopt;
    }
  }

  // Without waiting: as recv(), or Empty when nothing new has been sent.
  ResultOf<T, RecvError> try_recv() {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    const std::uint64_t oldest = state_->oldest_locked();
    if (next_ < oldest) {
      const std::uint64_t missed = oldest - next_;
      next_ = oldest;
      return fail(RecvError::lagged(missed));
    }
    if (next_ < state_->tail) {
      const auto& slot = state_->ring[next_ % state_->capacity];
      ++next_;
      return slot;
    }
    return fail(state_->closed ? RecvError::closed() : RecvError::empty());
  }

  // A new receiver on the same channel that sees only values sent from now on.
  [[nodiscard]] BroadcastReceiver resubscribe() const { return subscribe(state_); }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t capacity);

  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  static BroadcastReceiver subscribe(const std::shared_ptr<detail::BroadcastState<T>>& state) {
    std::lock_guard lock(state->mutex);
    ++state->receivers;
    return BroadcastReceiver(state, state->tail);
  }

  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

// The sending side. Dropping it (or close()) closes the channel: receivers read what is
// buffered, then get Closed.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() { close(); }

  // Buffers `value` for every current receiver and wakes those waiting. Never waits.
  // Returns how many receivers will see it; with none, the value is dropped (0).
  std::size_t send(T value) const {
    assert(state_);
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->receivers == 0) return 0;
    state_->push_locked(std::move(value));
    state_->waiters.signal_all();
    return state_->receivers;
  }

  // Whether any receiver exists, without taking the lock: lets a sender skip building a
  // value when nobody listens. A receiver subscribing at the same moment counts as
  // subscribing after the send, and would not have seen the value anyway.
  [[nodiscard]] bool has_receivers() const noexcept {
    return state_->receivers.load(std::memory_order_acquire) != 0;
  }

  [[nodiscard]] BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>::subscribe(state_); }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.signal_all();
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A channel keeping the last `capacity` values (at least 1), with its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  assert(capacity > 0);
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  auto receiver = BroadcastReceiver<T>::subscribe(state);
  return {BroadcastSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace kyr::core
