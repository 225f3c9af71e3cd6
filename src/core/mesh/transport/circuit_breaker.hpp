#pragma once
// Keeps a node from hammering a peer that keeps failing: one small state record per
// target, asked before each request and told its outcome after. Synchronous, never
// blocks on I/O; safe from any thread. Transitions are plain atomic stores: two racing
// callers may both perform (and log) the same transition.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/async/clock.hpp"
#include "core/async/sharded_map.hpp"

namespace kyr::core::mesh {

enum class CircuitState : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

struct CircuitBreakerConfig {
  std::chrono::milliseconds open_timeout{5000};
  std::chrono::milliseconds failure_window{30000};
  std::uint32_t failure_threshold = 25;
  std::uint32_t success_threshold = 2;
};

struct CircuitOpenError {
  std::string target;
  std::uint64_t retry_after_ms = 0;
  // "Circuit breaker open for {}: retry in {}ms"
  [[nodiscard]] std::string to_string() const;
};

class CircuitBreaker {
 public:
  explicit CircuitBreaker(CircuitBreakerConfig config = {}, std::shared_ptr<Clock> clock = steady_clock());

  [[nodiscard]] std::expected<void, CircuitOpenError> allow_request(const std::string& target);
  void record_success(const std::string& target);
  void record_failure(const std::string& target);
  // Fresh proof that the target is up (a completed handshake, an answered probe): an open
  // or half-open breaker closes at once.
  void record_alive(const std::string& target);

  [[nodiscard]] std::uint64_t times_opened() const { return times_opened_.load(); }
  [[nodiscard]] std::uint64_t times_closed() const { return times_closed_.load(); }
  [[nodiscard]] std::uint64_t rejected_requests() const { return rejected_requests_.load(); }
  // The target's state; Closed for a target never seen.
  [[nodiscard]] CircuitState state(const std::string& target) const;
  // Whether allow_request would admit the target now; changes nothing.
  [[nodiscard]] bool admits(const std::string& target) const;
  [[nodiscard]] std::uint32_t failure_count(const std::string& target) const;
  [[nodiscard]] bool has_entry(const std::string& target) const { return entries_.contains(target); }

 private:
  struct Entry {
    std::atomic<std::uint64_t> opened_at_ms{0};
    std::atomic<std::uint64_t> last_failure_ms{0};
    std::atomic<std::uint32_t> failure_count{0};
    std::atomic<std::uint32_t> half_open_successes{0};
    std::atomic<std::uint8_t> state{0};
  };

  [[nodiscard]] std::uint64_t now_ms() const;
  std::shared_ptr<Entry> entry(const std::string& target, bool create);
  void apply_failure(Entry& entry, const std::string& target);

  std::atomic<std::uint64_t> times_opened_{0};
  std::atomic<std::uint64_t> times_closed_{0};
  std::atomic<std::uint64_t> rejected_requests_{0};
  ShardedMap<std::string, std::shared_ptr<Entry>, StringKeyHash> entries_;
  CircuitBreakerConfig config_;
  std::shared_ptr<Clock> clock_;
  Clock::TimePoint created_at_;
};

}  // namespace kyr::core::mesh
