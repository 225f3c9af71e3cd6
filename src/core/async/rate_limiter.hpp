#pragma once
// Lock-free token bucket: decides whether one more operation may run now, never waits.
// Shared by handle among everyone who limits the same thing (a module's bus traffic,
// its key/value writes, a peer connection). The message bus owns the log target; it lives
// here so that services and the mesh below the bus can use it too.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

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

}  // namespace kyr::core
