#pragma once
// Reader-writer lock for coroutines: many readers or one writer, granted in arrival
// order so a waiting writer is not starved by readers that keep coming. Waiting
// suspends the coroutine; no thread ever blocks on it.
#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/async/wait_list.hpp"

namespace kyr::core {

namespace detail {

// The lock without its value; shared by AsyncRwLock and AsyncMutex.
class RwLockCore {
 public:
  enum Mode : std::uint8_t { Read = 0, Write = 1 };

  bool try_acquire(Mode mode);
  void release(Mode mode);
  // Returns once `mode` is held by the caller. Throws operation_aborted when the
  // awaiting coroutine is cancelled, holding nothing then.
  static boost::asio::awaitable<void> acquire(std::shared_ptr<RwLockCore> core, Mode mode);

  // For park_unless.
  std::mutex mutex;
  ParkList waiters;
  void abandon(Parked& p, ParkList& list);

 private:
  bool try_acquire_locked(Mode mode);
  void release_locked(Mode mode);
  // Hands the lock to the waiters at the head of the queue that can have it now.
  void grant_locked();

  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace detail

// `T` is the guarded value, reached only through a guard; the default holds none. The
// guards keep the lock's state alive, so a guard outliving the lock object is safe.
template <class T = std::monostate>
class AsyncRwLock {
  struct State : detail::RwLockCore {
    explicit State(T v) : value(std::move(v)) {}
    T value;
  };

  template <detail::RwLockCore::Mode M>
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    // Releases early; the guard is empty afterwards.
    void unlock() {
      if (auto s = std::exchange(state_, nullptr)) s->release(M);
    }
    [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

    auto& operator*() const {
      assert(state_);
      if constexpr (M == detail::RwLockCore::Read) {
        return std::as_const(state_->value);
      } else {
        return state_->value;
      }
    }
    auto* operator->() const { return &**this; }

   private:
    friend class AsyncRwLock;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

 public:
  using ReadGuard = Guard<detail::RwLockCore::Read>;
  using WriteGuard = Guard<detail::RwLockCore::Write>;

  AsyncRwLock() : AsyncRwLock(T{}) {}
  explicit AsyncRwLock(T value) : state_(std::make_shared<State>(std::move(value))) {}
  // Not copyable: a copy would silently share the lock. A moved-from lock is unusable.
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  AsyncRwLock(AsyncRwLock&&) noexcept = default;
  AsyncRwLock& operator=(AsyncRwLock&&) noexcept = default;

  // Shared access; waits while a writer holds the lock or waits ahead of the caller.
  boost::asio::awaitable<ReadGuard> read() const { return acquire<detail::RwLockCore::Read>(state_); }
  // Exclusive access.
  boost::asio::awaitable<WriteGuard> write() const { return acquire<detail::RwLockCore::Write>(state_); }

  // Without waiting: empty when the lock is not free for the mode right now.
  [[nodiscard]] std::optional<ReadGuard> try_read() const { return try_acquire<detail::RwLockCore::Read>(); }
  [[nodiscard]] std::optional<WriteGuard> try_write() const { return try_acquire<detail::RwLockCore::Write>(); }

 private:
  template <detail::RwLockCore::Mode M>
  std::optional<Guard<M>> try_acquire() const {
    if (!state_->try_acquire(M)) return std::nullopt;
    return Guard<M>(state_);
  }

  template <detail::RwLockCore::Mode M>
  static boost::asio::awaitable<Guard<M>> acquire(std::shared_ptr<State> state) {
    if (!state->try_acquire(M)) co_await detail::RwLockCore::acquire(state, M);
    co_return Guard<M>(std::move(state));
  }

  std::shared_ptr<State> state_;
};

}  // namespace kyr::core
