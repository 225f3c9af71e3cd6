#pragma once
// Cooperative cancellation signal shared by a background task and whoever stops it.
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace kyr::core {

// A cheap, copyable handle: every copy sees the same signal. Cancelling is one-way and
// wakes every coroutine waiting on any copy. Thread-safe.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  [[nodiscard]] bool is_cancelled() const noexcept;

  // Completes once the token is cancelled (at once when it already is). Resumes on the
  // awaiting coroutine's executor; supports per-operation cancellation, so it can be
  // raced against a timer or a channel with `||`.
  boost::asio::awaitable<void> cancelled() const;

  // Both handles refer to the same signal.
  [[nodiscard]] bool same_as(const CancellationToken& other) const noexcept { return state_ == other.state_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kyr::core
