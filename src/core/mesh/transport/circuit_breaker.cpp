/*
 * Decides per target whether requests may go out, from the successes and failures reported back.
 * allow_request turns callers away while a target's circuit is open and moves it to half-open once
 * the timeout has passed; record_success, record_alive and record_failure drive the other
 * transitions. Each target's state lives in a shared Entry of atomics, found or created through
 * entry(). A target without an entry counts as closed with no failures.
 */
#include "core/mesh/transport/circuit_breaker.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::core::mesh {

namespace {
constexpr std::string_view kTarget = "kyr_core::mesh::transport::circuit_breaker";

// Stops at 0 because another thread may store a later timestamp than the one just read: 100 - 105
// would wrap to a huge value and pass as an expired timeout.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

std::string CircuitOpenError::to_string() const {
  return fmt::format("Circuit breaker open for {}: retry in {}ms", target, retry_after_ms);
}

// The clock must not be null, and created_at_ reads clock_, so clock_ has to be declared before
// it.
CircuitBreaker::CircuitBreaker(CircuitBreakerConfig config, std::shared_ptr<Clock> clock)
    : config_(config), clock_(std::move(clock)), created_at_(clock_->now()) {}

std::uint64_t CircuitBreaker::now_ms() const {
  const auto now = clock_->now();
  // A clock that reads earlier than construction gives 0, as a negative count would become huge
  // when cast to unsigned.
  if (now < created_at_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - created_at_).count());
}

std::shared_ptr<CircuitBreaker::Entry> CircuitBreaker::entry(const std::string& target, bool create) {
  if (auto found = entries_.get(target)) return *found;
  if (!create) return nullptr;
  return entries_.modify(target, [&](auto& map) {
    // Another caller may have inserted the target since the lookup above; try_emplace then keeps
    // that entry, so both share one set of counters.
    auto [it, inserted] = map.try_emplace(target, nullptr);
    if (inserted) it->second = std::make_shared<Entry>();
    return it->second;
  });
}

std::expected<void, CircuitOpenError> CircuitBreaker::allow_request(const std::string& target) {
  auto e = entry(target, true);
  const auto state = static_cast<CircuitState>(e->state.load());
  if (state != CircuitState::Open) return {};
  const auto open_ms = static_cast<std::uint64_t>(config_.open_timeout.count());
  const auto elapsed = saturating_sub(now_ms(), e->opened_at_ms.load());
  if (elapsed < open_ms) {
    rejected_requests_.fetch_add(1);
    // With a timeout of 30000 ms and 12000 ms elapsed, the caller is told to retry in 18000 ms.
    return std::unexpected(CircuitOpenError{target, open_ms - elapsed});
  }
  e->state.store(static_cast<std::uint8_t>(CircuitState::HalfOpen));
  e->half_open_successes.store(0);
  KYR_LOG_INFO(kTarget, "Mission I134: Circuit breaker entering half-open state for recovery test",
               {{"target", target}});
  return {};
}

void CircuitBreaker::record_success(const std::string& target) {
  auto e = entry(target, false);
  if (!e) return;
  switch (e->state.load()) {
    case 1:
      // A success while open skips the rest of the timeout and counts as the first of the
      // recovery.
      e->state.store(static_cast<std::uint8_t>(CircuitState::HalfOpen));
      e->half_open_successes.store(1);
      return;
    case 2: {
      const auto successes = e->half_open_successes.fetch_add(1) + 1;
      if (successes >= config_.success_threshold) {
        e->state.store(static_cast<std::uint8_t>(CircuitState::Closed));
        e->failure_count.store(0);
        e->opened_at_ms.store(0);
        times_closed_.fetch_add(1);
        KYR_LOG_INFO(kTarget, "Mission I134: Circuit breaker closed after successful recovery",
                     {{"target", target}, {"successes", successes}});
      }
      return;
    }
    default: e->failure_count.store(0); return;
  }
}

// Closes the circuit from whatever state it is in, without waiting for success_threshold.
void CircuitBreaker::record_alive(const std::string& target) {
  auto e = entry(target, false);
  if (!e) return;
  e->failure_count.store(0);
  // The exchange lets just one of several concurrent callers see the old state, so a recovery is
  // counted and logged once.
  if (e->state.exchange(static_cast<std::uint8_t>(CircuitState::Closed)) == 0) return;
  e->opened_at_ms.store(0);
  e->half_open_successes.store(0);
  times_closed_.fetch_add(1);
  KYR_LOG_INFO(kTarget, "Mission I134: Circuit breaker closed after successful recovery", {{"target", target}});
}

void CircuitBreaker::record_failure(const std::string& target) {
  auto e = entry(target, true);
  apply_failure(*e, target);
}

void CircuitBreaker::apply_failure(Entry& e, const std::string& target) {
  const auto now = now_ms();
  switch (e.state.load()) {
    // Restarts the timeout: opened at 5000 with a 30000 ms timeout, a failure at 20000 delays the
    // next trial from 35000 to 50000.
    case 1: e.opened_at_ms.store(now); return;
    case 2:
      e.state.store(static_cast<std::uint8_t>(CircuitState::Open));
      e.opened_at_ms.store(now);
      e.half_open_successes.store(0);
      times_opened_.fetch_add(1);
      KYR_LOG_WARN(kTarget, "Mission I134: Circuit breaker re-opened after failure during recovery",
                   {{"target", target}});
      return;
    default: break;
  }
  // The window runs from the previous failure, not the first. With a 10000 ms window and a
  // threshold of 3, failures at 1000, 9000 and 17000 open the circuit, since each gap is within
  // the window.
  const auto since = saturating_sub(now, e.last_failure_ms.load());
  if (since > static_cast<std::uint64_t>(config_.failure_window.count())) {
    e.failure_count.store(1);
  } else {
    const auto failures = e.failure_count.fetch_add(1) + 1;
    if (failures >= config_.failure_threshold) {
      e.state.store(static_cast<std::uint8_t>(CircuitState::Open));
      e.opened_at_ms.store(now);
      times_opened_.fetch_add(1);
      KYR_LOG_WARN(kTarget, "Mission I134: Circuit breaker OPENED due to repeated failures",
                   {{"target", target}, {"failures", failures}, {"threshold", config_.failure_threshold}});
    }
  }
  e.last_failure_ms.store(now);
}

// Answers as allow_request would, but creates no entry, changes no state and counts no rejection,
// so it can be asked without sending.
bool CircuitBreaker::admits(const std::string& target) const {
  auto e = entries_.get(target);
  if (!e || static_cast<CircuitState>((*e)->state.load()) != CircuitState::Open) return true;
  return saturating_sub(now_ms(), (*e)->opened_at_ms.load()) >= static_cast<std::uint64_t>(config_.open_timeout.count());
}

CircuitState CircuitBreaker::state(const std::string& target) const {
  auto e = entries_.get(target);
  return e ? static_cast<CircuitState>((*e)->state.load()) : CircuitState::Closed;
}

std::uint32_t CircuitBreaker::failure_count(const std::string& target) const {
  auto e = entries_.get(target);
  return e ? (*e)->failure_count.load() : 0;
}

}  // namespace kyr::core::mesh
