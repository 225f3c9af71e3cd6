/*
 * Keeps one circuit breaker per service and moves it between closed, open and half-open as
 * requests are admitted and outcomes come in. A caller asks allow_request first, then reports
 * through record_success or record_failure, or gives the admission back with abandon_trial. No
 * timer runs: an open breaker turns half-open only inside allow_request. Each decision and its
 * updates happen within one modify call on the service's entry.
 */
#include "core/mesh_routing/service_breaker.hpp"

namespace kyr::core::mesh_routing {

ServiceCircuitBreakers::ServiceCircuitBreakers(std::shared_ptr<Clock> clock, BreakerSettings defaults)
    : clock_(std::move(clock)), defaults_(defaults) {}

// Settings are copied at creation, so an override set later leaves an existing breaker as it is.
// Callers run this before breakers_.modify, which keeps the overrides_ lookup out of that lock.
ServiceBreaker ServiceCircuitBreakers::fresh(const std::string& service) const {
  ServiceBreaker breaker;
  breaker.settings = overrides_.get(service).value_or(defaults_);
  breaker.state_changed_at = clock_->now();
  return breaker;
}

bool ServiceCircuitBreakers::allow_request(const std::string& service) {
  auto created = fresh(service);
  const auto now = clock_->now();
  return breakers_.modify(service, [&](auto& map) {
    auto& b = map.try_emplace(service, std::move(created)).first->second;
    ++b.total_requests;
    switch (b.state) {
      case ServiceBreakerState::Closed: return true;
      case ServiceBreakerState::Open: {
        // `now` was read before the lock, so a failure recorded meanwhile can be later than it;
        // that counts as no wait. With a 10 s timeout and the last failure at 100 s, a request at
        // 104 s is refused and one at 110 s admitted.
        const auto waited =
            b.last_failure_at && now > *b.last_failure_at ? now - *b.last_failure_at : Clock::Duration::zero();
        if (b.last_failure_at && waited >= b.settings.open_timeout) {
          b.state = ServiceBreakerState::HalfOpen;
          b.state_changed_at = now;
          b.consecutive_successes = 0;
          b.half_open_calls = 0;
          b.last_trial_at = now;
          return true;
        }
        ++b.rejected_requests;
        return false;
      }
      case ServiceBreakerState::HalfOpen:
        if (b.half_open_calls >= b.settings.half_open_quota && b.last_trial_at &&
            now - *b.last_trial_at >= b.settings.open_timeout) {
          // The round's trials went without a word (their callers gave up, say): a new one.
          b.half_open_calls = 0;
          b.consecutive_successes = 0;
        }
        if (b.half_open_calls < b.settings.half_open_quota) {
          ++b.half_open_calls;
          b.last_trial_at = now;
          return true;
        }
        ++b.rejected_requests;
        return false;
    }
    return false;
  });
}

void ServiceCircuitBreakers::record_success(const std::string& service) {
  const auto now = clock_->now();
  breakers_.modify(service, [&](auto& map) {
    auto it = map.find(service);
    if (it == map.end()) return;
    auto& b = it->second;
    ++b.consecutive_successes;
    b.consecutive_failures = 0;
    // A success can still arrive while open, from a request admitted earlier; it closes the
    // breaker at once.
    const bool close = b.state == ServiceBreakerState::Open ||
                       (b.state == ServiceBreakerState::HalfOpen && b.consecutive_successes >= b.settings.half_open_quota);
    if (!close) return;
    b.state = ServiceBreakerState::Closed;
    b.state_changed_at = now;
    b.consecutive_failures = 0;
    b.consecutive_successes = 0;
    b.half_open_calls = 0;
  });
}

void ServiceCircuitBreakers::abandon_trial(const std::string& service) {
  breakers_.modify(service, [&](auto& map) {
    auto it = map.find(service);
    if (it == map.end()) return;
    auto& b = it->second;
    // A new round may already have set the count to 0, and the unsigned value must not wrap.
    if (b.state == ServiceBreakerState::HalfOpen && b.half_open_calls > 0) --b.half_open_calls;
  });
}

void ServiceCircuitBreakers::record_failure(const std::string& service) {
  auto created = fresh(service);
  const auto now = clock_->now();
  breakers_.modify(service, [&](auto& map) {
    auto& b = map.try_emplace(service, std::move(created)).first->second;
    ++b.consecutive_failures;
    b.consecutive_successes = 0;
    b.last_failure_at = now;
    // One failure is enough in half-open; closed needs the full run, 50 by default. While already
    // open the state stays, but the newer last_failure_at prolongs the refusal.
    const bool open = b.state == ServiceBreakerState::HalfOpen ||
                      (b.state == ServiceBreakerState::Closed && b.consecutive_failures >= b.settings.failure_threshold);
    if (!open) return;
    b.state = ServiceBreakerState::Open;
    b.state_changed_at = now;
    b.half_open_calls = 0;
  });
}

}  // namespace kyr::core::mesh_routing
