#pragma once
// A MessageBus around another one that retries sends and requests with exponential
// back-off, measures how long each takes, and keeps the messages that failed for good in
// a bounded dead-letter queue. Every other operation passes straight through.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message_bus/message_bus.hpp"

namespace kyr::core::message_bus {

inline constexpr std::string_view kResilienceLogTarget = "kyr_core::message_bus::resilience";

struct RetryConfig {
  std::chrono::nanoseconds initial_delay = std::chrono::milliseconds(10);  // before the first retry
  std::chrono::nanoseconds max_delay = std::chrono::seconds(1);
  double multiplier = 2.0;       // > 0
  std::uint32_t max_attempts = 3;  // the first attempt included
};

// The sleep after the failed attempt `attempt` (0-based): initial_delay × multiplier^attempt,
// capped at max_delay (also when the product is not a number).
[[nodiscard]] std::chrono::nanoseconds calculate_delay(const RetryConfig& config, std::uint32_t attempt);

struct DeadLetter {
  BusMessage message;  // as the caller handed it; shares its payload
  ModuleId from;
  MessageTarget target;  // as the caller gave it, unresolved
  std::string error;     // display text of the final error
  std::chrono::system_clock::time_point failed_at;
  std::uint32_t attempts = 0;
};

// The memory one entry holds: the record itself and every byte its texts, headers and
// payload keep on the heap (sender, target, topic and error text are as hostile as the
// payload).
[[nodiscard]] std::uint64_t dead_letter_bytes(const DeadLetter& letter);

// First in, first out; at either bound the oldest entries make room and are counted in
// `evicted`. Thread-safe; the mutex is held for one change or one read only.
class DeadLetterQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 100'000;
  static constexpr std::uint64_t kDefaultMaxBytes = 64ULL << 20;

  explicit DeadLetterQueue(std::size_t capacity = kDefaultCapacity, std::uint64_t max_bytes = kDefaultMaxBytes);

  // Never fails. An entry that alone exceeds the byte bound (dead_letter_bytes) is
  // counted as added and at once as evicted, after the entries before it went.
  void add(DeadLetter letter);

  struct Counts {
    std::size_t len = 0;
    std::uint64_t bytes = 0;  // dead_letter_bytes of the entries held
    std::uint64_t total_added = 0;
    std::uint64_t evicted = 0;
  };
  [[nodiscard]] Counts counts() const;
  // Copies of the entries, oldest first.
  [[nodiscard]] std::vector<DeadLetter> entries() const;

 private:
  struct Held {
    DeadLetter letter;
    std::uint64_t bytes = 0;
  };

  const std::size_t capacity_;
  const std::uint64_t max_bytes_;
  mutable std::mutex mutex_;
  std::deque<Held> letters_;
  std::uint64_t bytes_ = 0;
  std::uint64_t total_added_ = 0;
  std::uint64_t evicted_ = 0;
};

// Latencies of the latest operations in a window of fixed size, plus a running count and
// sum of every operation ever measured.
class LatencyTracker {
 public:
  static constexpr std::size_t kDefaultWindow = 10'000;

  explicit LatencyTracker(std::size_t window = kDefaultWindow);

  void record(std::uint64_t latency_us);
  [[nodiscard]] std::uint64_t count() const { return count_.load(); }
  [[nodiscard]] std::uint64_t total_us() const { return total_us_.load(); }
  // total_us / count, 0 before the first sample.
  [[nodiscard]] std::uint64_t average_us() const;
  // The sample at index round((n - 1) × p / 100) of the sorted window; 0 when empty.
  [[nodiscard]] std::uint64_t percentile(double p) const;

 private:
  const std::size_t window_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> total_us_{0};
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> samples_;  // a ring once full
  std::size_t next_ = 0;
};

struct ResilientBusConfig {
  std::optional<RetryConfig> retry;                  // absent: one attempt per operation
  std::optional<std::size_t> dead_letter_capacity;   // absent: failures are not kept
  std::uint64_t dead_letter_max_bytes = DeadLetterQueue::kDefaultMaxBytes;
  std::optional<std::size_t> latency_window;         // absent: nothing is measured

  // What the cluster coordinator wraps its bus with.
  static ResilientBusConfig coordinator() {
    return {RetryConfig{}, DeadLetterQueue::kDefaultCapacity, DeadLetterQueue::kDefaultMaxBytes,
            LatencyTracker::kDefaultWindow};
  }
};

class ResilientMessageBus final : public MessageBus {
 public:
  ResilientMessageBus(std::shared_ptr<MessageBus> inner, ResilientBusConfig config);
  static std::shared_ptr<ResilientMessageBus> create(std::shared_ptr<MessageBus> inner, ResilientBusConfig config) {
    return std::make_shared<ResilientMessageBus>(std::move(inner), std::move(config));
  }

  // Retried, measured and dead-lettered. A request that failed with Timeout or with
  // "Response channel closed" may have run at its handler, so it is not sent again: it
  // fails at once and is dead-lettered with the attempts made so far.
  boost::asio::awaitable<Result<void>> send_message(ModuleId sender, MessageTarget target,
                                                    BusMessage message) override;
  // Every attempt waits the full `timeout`.
  boost::asio::awaitable<Result<Response>> send_request(ModuleId sender, MessageTarget target, BusMessage message,
                                                        Duration timeout) override;
  // Passed through unchanged.
  boost::asio::awaitable<Result<void>> register_handler(ModuleId module, HandlerSender sender) override;
  boost::asio::awaitable<Result<std::size_t>> send_broadcast(ModuleId sender, std::string pattern,
                                                             BusMessage message) override;
  boost::asio::awaitable<Result<void>> route_zero_copy(ModuleId sender, SharedBytes request) override;
  // The wrapped bus's statistics with the latency and dead-letter fields filled in here.
  boost::asio::awaitable<MessageBusStats> get_stats() override;
  [[nodiscard]] MessageBusStats stats() const override;
  // Logs the dead-letter counts, then shuts the wrapped bus down.
  boost::asio::awaitable<Result<void>> shutdown() override;
  boost::asio::awaitable<Result<std::size_t>> cleanup_module_endpoints(ModuleId module) override;

  // Null when the configuration leaves them out.
  [[nodiscard]] const std::shared_ptr<DeadLetterQueue>& dead_letters() const { return dead_letters_; }
  [[nodiscard]] const std::shared_ptr<LatencyTracker>& latency() const { return latency_; }

 private:
  template <class T, class Attempt>
  boost::asio::awaitable<Result<T>> with_retries(const ModuleId& sender, const MessageTarget& target,
                                                 const BusMessage& message, Attempt attempt);
  void fill_stats(MessageBusStats& stats) const;

  std::shared_ptr<MessageBus> inner_;
  std::optional<RetryConfig> retry_;
  std::shared_ptr<DeadLetterQueue> dead_letters_;
  std::shared_ptr<LatencyTracker> latency_;
};

}  // namespace kyr::core::message_bus
