#pragma once
// Lock-free token bucket: decides whether one more operation may run now, never waits.
// Shared by handle among everyone who limits the same thing (a module's bus traffic,
// its key/value writes, a peer connection). The message bus owns the log target; it lives
// here so that services and the mesh below the bus can use it too. Beside it, the line in
// which those who wait for a shared bucket's tokens take their turns.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kyr::core {

inline constexpr std::string_view kRateLimiterLogTarget = "kyr_core::message_bus::rate_limiter";

class RateLimiter {
 public:
  // Nanoseconds since the Unix epoch; 0 for a clock reading before it.
  using Clock = std::function<std::uint64_t()>;

  // Largest rate whose product with 1,000,000 still fits in 64 bits.
  static constexpr std::uint64_t kMaxRate = 18'446'744'073'709ULL;
  static constexpr std::uint64_t kMicroPerToken = 1'000'000ULL;
  static constexpr std::uint64_t kMaxElapsedNs = 3'600'000'000'000ULL;  // one hour
  static constexpr std::uint32_t kSpinAttempts = 64;
  static constexpr std::uint32_t kYieldAttempts = 8;

  // A full bucket of `rate` tokens refilled at `rate` per second (burst = rate).
  explicit RateLimiter(std::uint64_t rate, Clock clock = {});
  static std::shared_ptr<RateLimiter> create(std::uint64_t rate, Clock clock = {}) {
    return std::make_shared<RateLimiter>(rate, std::move(clock));
  }

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // True when one token was taken. False when less than one is left, or when
  // contention kept every compare-and-swap from succeeding (logged). Never sleeps.
  [[nodiscard]] bool try_acquire() { return try_acquire(1); }
  // All `tokens` or none: false when fewer are left (always, past the capacity). Zero
  // tokens are always granted.
  [[nodiscard]] bool try_acquire(std::uint64_t tokens);
  // The same decision for coroutines; completes at once.
  boost::asio::awaitable<bool> acquire();

  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
  // Current fill in micro-tokens as last stored (without pending refill).
  [[nodiscard]] std::uint64_t stored_micro_tokens() const { return tokens_.load(std::memory_order_relaxed); }

  // The system wall clock in nanoseconds since the epoch.
  static std::uint64_t wall_clock_ns();

 private:
  std::uint64_t now() const { return clock_ ? clock_() : wall_clock_ns(); }

  std::uint64_t capacity_;
  std::uint64_t max_micro_;
  std::atomic<std::uint64_t> tokens_;
  double refill_per_second_;
  std::atomic<std::uint64_t> last_refill_ns_;
  Clock clock_;
};

// Turns in arrival order at one shared limiter. Whoever finds no token waits in line and
// polls; only the first in line may take the next token, and a newcomer takes one at once
// only while nobody waits. Without the line, the pollers that happen to wake first after
// each refill take every token, and one peer flooding past the budget can keep another's
// traffic waiting without end.
class RateTurns {
 public:
  class Turn;

  // A token now, when nobody waits for one. Takes no lock: the line's length is read
  // on its own, so the common case (no line) costs what the limiter alone does.
  [[nodiscard]] bool try_now(RateLimiter& limiter) {
    return waiting_.load(std::memory_order_acquire) == 0 && limiter.try_acquire();
  }
  // Those waiting now.
  [[nodiscard]] std::size_t waiting() const { return waiting_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::deque<std::uint64_t> line_;
  std::uint64_t next_ = 0;
  std::atomic<std::size_t> waiting_{0};  // line_.size(), written under the mutex
};

// One place in the line, from its construction (at the end) to its token or its end.
class RateTurns::Turn {
 public:
  explicit Turn(std::shared_ptr<RateTurns> turns);
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  // Leaves the line unless it took its token: the next in line is then first.
  ~Turn();

  // The token, once this turn is first in line and the limiter has one; the line then
  // moves on. True at most once.
  [[nodiscard]] bool try_take(RateLimiter& limiter);

 private:
  std::shared_ptr<RateTurns> turns_;
  std::uint64_t ticket_ = 0;
  bool done_ = false;
};

}  // namespace kyr::core
