/*
 * Wraps another bus so that sends and requests run through one coroutine, with_retries, which
 * repeats failed attempts, times the whole operation and files the final failure. send_message and
 * send_request differ only in the attempt callable they pass to it. The remaining operations go to
 * the wrapped bus, with fill_stats adding the local figures to its statistics. The dead-letter
 * queue and the latency tracker guard their own state with their own mutexes, and a null pointer
 * to either switches that feature off.
 */
#include "core/message_bus/resilient_message_bus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <type_traits>
#include <variant>

#include "core/common/duration_format.hpp"
#include "core/log/log.hpp"

namespace kyr::core::message_bus {

namespace asio = boost::asio;

// Works in floating-point seconds, so a huge power becomes infinity and hits the cap instead of
// wrapping an integer. With the defaults, attempt 0 gives 10 ms, attempt 3 gives 80 ms, and
// attempt 7 would give 1.28 s but is cut to 1 s.
std::chrono::nanoseconds calculate_delay(const RetryConfig& config, std::uint32_t attempt) {
  const double base = std::chrono::duration<double>(config.initial_delay).count();
  const double cap = std::chrono::duration<double>(config.max_delay).count();
  // The clamp to 2^30 keeps the unsigned attempt number inside the range of int before the cast.
  const double raw = base * std::pow(config.multiplier, static_cast<int>(std::min<std::uint32_t>(attempt, 1U << 30)));
  // A zero initial delay times an infinite power is NaN, and NaN > cap is false, so it needs its
  // own test to end at the cap.
  const double capped = (std::isnan(raw) || raw > cap) ? cap : raw;
  // A negative product becomes a zero delay; seconds are then rounded to whole nanoseconds.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(std::max(capped, 0.0) * 1e9)));
}

namespace {

// Heap bytes of a text: none while it fits the inline buffer.
std::uint64_t text_bytes(const std::string& text) {
  // An empty string's capacity is the size of the inline buffer, so a larger capacity means a heap
  // block, which also holds the terminating null.
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

std::uint64_t module_bytes(const ModuleId& id) {
  return text_bytes(id.name) + text_bytes(id.version) + text_bytes(id.instance);
}

std::uint64_t target_bytes(const MessageTarget& target) {
  return std::visit(
      [](const auto& t) -> std::uint64_t {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, MessageTarget::Service>) return text_bytes(t.name);
        if constexpr (std::is_same_v<T, MessageTarget::Module>) return module_bytes(t.id);
        if constexpr (std::is_same_v<T, MessageTarget::Broadcast>) return text_bytes(t.pattern);
        if constexpr (std::is_same_v<T, MessageTarget::DynamicEndpoint>) return text_bytes(t.endpoint_id);
        // Alternatives not named above add no heap bytes.
        return 0;
      },
      target.value);
}

// A map node: the pair plus the tree's links and colour.
constexpr std::uint64_t kHeaderNodeBytes = sizeof(std::pair<const std::string, std::string>) + 4 * sizeof(void*);

}  // namespace

std::uint64_t dead_letter_bytes(const DeadLetter& letter) {
  const auto& message = letter.message;
  // sizeof covers the inline part of each string and identifier; the helpers add only what lies on
  // the heap, so nothing is counted twice.
  std::uint64_t bytes = sizeof(DeadLetter) + text_bytes(message.topic) + module_bytes(letter.from) +
                        target_bytes(letter.target) + text_bytes(letter.error);
  // The payload is shared with the caller, but the entry is what keeps it alive.
  if (message.payload) bytes += sizeof(*message.payload) + message.payload->capacity();
  if (message.headers) {
    for (const auto& [name, value] : *message.headers) bytes += kHeaderNodeBytes + text_bytes(name) + text_bytes(value);
  }
  return bytes;
}

DeadLetterQueue::DeadLetterQueue(std::size_t capacity, std::uint64_t max_bytes)
    : capacity_(capacity), max_bytes_(max_bytes) {}

// Makes room first, then decides whether the new entry fits at all. Each call raises the added
// count by one, and each entry removed or turned away raises the evicted count, so total_added_
// equals the entries held plus evicted_ whenever the lock is free.
void DeadLetterQueue::add(DeadLetter letter) {
  // Measured before locking, so walking the headers does not hold up other threads.
  const std::uint64_t bytes = dead_letter_bytes(letter);
  std::deque<Held> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  ++total_added_;
  // Evicts from the front until both bounds leave room for the new entry. With capacity 3 and
  // three small entries held, one goes; a large newcomer can push out several to satisfy the byte
  // bound.
  while (!letters_.empty() && (letters_.size() >= capacity_ || bytes_ + bytes > max_bytes_)) {
    bytes_ -= letters_.front().bytes;
    dropped.push_back(std::move(letters_.front()));
    letters_.pop_front();
    ++evicted_;
  }
  // In both cases the loop above has already emptied the queue, because its condition could never
  // become false while entries remained.
  if (capacity_ == 0 || bytes > max_bytes_) {
    ++evicted_;
    return;
  }
  // The size is stored with the entry, so eviction later subtracts exactly what was added here and
  // bytes_ stays the sum over the held entries.
  bytes_ += bytes;
  letters_.push_back(Held{std::move(letter), bytes});
}

DeadLetterQueue::Counts DeadLetterQueue::counts() const {
  std::lock_guard lock(mutex_);
  return {letters_.size(), bytes_, total_added_, evicted_};
}

// Copies under the lock, so a caller gets a consistent list while add waits for the copying to
// finish.
std::vector<DeadLetter> DeadLetterQueue::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<DeadLetter> out;
  out.reserve(letters_.size());
  for (const auto& held : letters_) out.push_back(held.letter);
  return out;
}

// Reserves at most 1000 slots up front; a larger window grows as samples arrive.
LatencyTracker::LatencyTracker(std::size_t window) : window_(window) { samples_.reserve(std::min<std::size_t>(window, 1000)); }

// The count and sum cover every call, even with a window of 0, in which case the average still
// works and the percentiles stay 0.
void LatencyTracker::record(std::uint64_t latency_us) {
  count_.fetch_add(1);
  total_us_.fetch_add(latency_us);
  if (window_ == 0) return;
  std::lock_guard lock(mutex_);
  // next_ stays 0 while the window fills, so it already points at the oldest sample when the first
  // overwrite comes. With window 3 and samples 5, 7, 9, a fourth sample replaces the 5 and next_
  // becomes 1.
  if (samples_.size() < window_) {
    samples_.push_back(latency_us);
    return;
  }
  samples_[next_] = latency_us;  // the oldest sample
  next_ = (next_ + 1) % window_;
}

// The two atomics are read separately and without the lock, so a result taken during record is
// approximate.
std::uint64_t LatencyTracker::average_us() const {
  const auto n = count_.load();
  return n == 0 ? 0 : total_us_.load() / n;
}

std::uint64_t LatencyTracker::percentile(double p) const {
  std::lock_guard lock(mutex_);
  if (samples_.empty()) return 0;
  // Sorting a copy keeps the ring in arrival order, which record relies on to find the oldest
  // sample.
  auto sorted = samples_;
  std::sort(sorted.begin(), sorted.end());
  // Halves round away from zero: ten samples at p = 50 give 4.5, hence index 5, the sixth
  // smallest.
  const double index = std::round(static_cast<double>(sorted.size() - 1) * p / 100.0);
  // The negated comparison also catches NaN, which must not reach the cast to an index.
  if (!(index >= 0.0) || index >= static_cast<double>(sorted.size())) return 0;
  return sorted[static_cast<std::size_t>(index)];
}

namespace {

// The handler may already have run: sending again could do the work twice.
// A remote request may have reached its provider unless routing stopped before any call.
// The router says whether a failed remote request may have run on the node it reached.
bool may_have_run_remotely(const CoreError& error) { return error.delivery() == CoreError::Delivery::MayHaveRun; }

// Decides whether with_retries must stop. A Timeout counts by its kind alone, but a Runtime error
// counts only by its exact text or its delivery mark, so changing that text where it is produced
// would make such requests eligible for a retry.
bool may_have_run(const CoreError& error) {
  return error.kind() == CoreError::Kind::Timeout ||
         (error.kind() == CoreError::Kind::Runtime &&
          (error.text() == "Response channel closed" || may_have_run_remotely(error)));
}

// Suspends the coroutine on its own executor without blocking the thread. An error from the wait
// is stored in the local variable instead of being thrown.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

ResilientMessageBus::ResilientMessageBus(std::shared_ptr<MessageBus> inner, ResilientBusConfig config)
    : inner_(std::move(inner)), retry_(config.retry) {
  if (config.dead_letter_capacity) {
    dead_letters_ =
        std::make_shared<DeadLetterQueue>(*config.dead_letter_capacity, config.dead_letter_max_bytes);
  }
  if (config.latency_window) latency_ = std::make_shared<LatencyTracker>(*config.latency_window);
}

// Takes its arguments by reference, so they must outlive the coroutine; both callers ensure this
// by awaiting it at once while holding the values in their own frames. The attempt callable must
// return an awaitable of Result<T>.
template <class T, class Attempt>
asio::awaitable<Result<T>> ResilientMessageBus::with_retries(const ModuleId& sender, const MessageTarget& target,
                                                             const BusMessage& message, Attempt attempt) {
  const auto start = std::chrono::steady_clock::now();
  // This error survives only when max_attempts is 0: the loop is then skipped, and the failure is
  // filed with zero attempts.
  Result<T> result = std::unexpected(CoreError::runtime("Retry exhausted"));
  std::uint32_t attempts = 0;
  if (!retry_) {
    auto once = attempt(sender, target, message);
    result = co_await std::move(once);
    attempts = 1;
  } else {
    const auto max_attempts = retry_->max_attempts;
    for (std::uint32_t i = 0; i < max_attempts; ++i) {
      // The callable takes its parameters by value, so each attempt consumes copies and the
      // originals remain for the next try and for the dead letter.
      auto pending = attempt(sender, target, message);
      result = co_await std::move(pending);
      attempts = i + 1;
      if (result) {
        if (i > 0) KYR_LOG_DEBUG(kResilienceLogTarget, fmt::format("Operation succeeded after {} retries", i));
        break;
      }
      // Leaves before the sleep, so the last failure is reported without a further delay. With the
      // defaults, three failing attempts sleep 10 ms and then 20 ms.
      if (may_have_run(result.error()) || i + 1 >= max_attempts) break;
      const auto delay = calculate_delay(*retry_, i);
      KYR_LOG_DEBUG(kResilienceLogTarget,
                    fmt::format("Retry attempt {}/{} after {}", i + 1, max_attempts, format_duration_short(delay)));
      co_await sleep_for(delay);
    }
  }

  // One sample per operation, failed ones included, covering all its attempts and the sleeps
  // between them.
  if (latency_) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    latency_->record(static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), 0)));
  }
  // Only the final error is filed, after the retries are over; the caller still receives it below.
  if (!result && dead_letters_) {
    auto text = result.error().to_string();
    dead_letters_->add(DeadLetter{message, sender, target, text, std::chrono::system_clock::now(), attempts});
    KYR_LOG_WARN(kResilienceLogTarget, fmt::format("Message added to Dead Letter Queue: {}", text));
  }
  co_return result;
}

asio::awaitable<Result<void>> ResilientMessageBus::send_message(ModuleId sender, MessageTarget target,
                                                                BusMessage message) {
  auto attempt = [inner = inner_](ModuleId s, MessageTarget t, BusMessage m) {
    return inner->send_message(std::move(s), std::move(t), std::move(m));
  };
  co_return co_await with_retries<void>(sender, target, message, std::move(attempt));
}

asio::awaitable<Result<Response>> ResilientMessageBus::send_request(ModuleId sender, MessageTarget target,
                                                                    BusMessage message, Duration timeout) {
  auto attempt = [inner = inner_, timeout](ModuleId s, MessageTarget t, BusMessage m) {
    return inner->send_request(std::move(s), std::move(t), std::move(m), timeout);
  };
  co_return co_await with_retries<Response>(sender, target, message, std::move(attempt));
}

// Returns the wrapped bus's awaitable directly, without a coroutine frame here, so no retry,
// timing or dead letter applies.
asio::awaitable<Result<void>> ResilientMessageBus::register_handler(ModuleId module, HandlerSender sender) {
  return inner_->register_handler(std::move(module), std::move(sender));
}

asio::awaitable<Result<std::size_t>> ResilientMessageBus::send_broadcast(ModuleId sender, std::string pattern,
                                                                         BusMessage message) {
  return inner_->send_broadcast(std::move(sender), std::move(pattern), std::move(message));
}

asio::awaitable<Result<void>> ResilientMessageBus::route_zero_copy(ModuleId sender, SharedBytes request) {
  return inner_->route_zero_copy(std::move(sender), std::move(request));
}

// Overwrites only the fields of features that are switched on; otherwise the wrapped bus's values
// stay. Each percentile call locks and sorts on its own, so under load the three may describe
// slightly different windows.
void ResilientMessageBus::fill_stats(MessageBusStats& stats) const {
  if (latency_) {
    stats.avg_latency_us = latency_->average_us();
    stats.p50_latency_us = latency_->percentile(50.0);
    stats.p99_latency_us = latency_->percentile(99.0);
    stats.p999_latency_us = latency_->percentile(99.9);
  }
  if (dead_letters_) {
    const auto counts = dead_letters_->counts();
    stats.dead_letter_queue_len = counts.len;
    stats.dead_letters_total = counts.total_added;
  }
}

asio::awaitable<MessageBusStats> ResilientMessageBus::get_stats() {
  auto stats = co_await inner_->get_stats();
  fill_stats(stats);
  co_return stats;
}

MessageBusStats ResilientMessageBus::stats() const {
  auto stats = inner_->stats();
  fill_stats(stats);
  return stats;
}

// The queue is only counted, not emptied, so its entries stay readable through dead_letters().
asio::awaitable<Result<void>> ResilientMessageBus::shutdown() {
  if (dead_letters_) {
    const auto counts = dead_letters_->counts();
    KYR_LOG_INFO(kResilienceLogTarget,
                 fmt::format("ResilientMessageBus shutdown: DLQ contains {} messages ({} total added, {} evicted)",
                             counts.len, counts.total_added, counts.evicted));
  }
  co_return co_await inner_->shutdown();
}

asio::awaitable<Result<std::size_t>> ResilientMessageBus::cleanup_module_endpoints(ModuleId module) {
  return inner_->cleanup_module_endpoints(std::move(module));
}

}  // namespace kyr::core::message_bus
