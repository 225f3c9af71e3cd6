#pragma once
// Mutual exclusion for coroutines (for example around a module handle that one caller
// at a time may drive). Waiters are served in arrival order; no thread blocks.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "core/async/async_rwlock.hpp"

namespace kyr::core {

// The writer side of AsyncRwLock alone.
template <class T = std::monostate>
class AsyncMutex {
 public:
  using Guard = typename AsyncRwLock<T>::WriteGuard;

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : lock_(std::move(value)) {}

  boost::asio::awaitable<Guard> lock() const { return lock_.write(); }
  [[nodiscard]] std::optional<Guard> try_lock() const { return lock_.try_write(); }

 private:
  AsyncRwLock<T> lock_;
};

}  // namespace kyr::core
