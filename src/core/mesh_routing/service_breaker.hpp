#pragma once
// The routing path's breaker, one per service (the transport keeps its own per node):
// after `failure_threshold` failed routed requests in a row the service is refused for
// `open_timeout` after the last failure, then up to `half_open_quota` trial requests go
// out, and that many successes close it again.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/clock.hpp"
#include "core/async/sharded_map.hpp"

namespace kyr::core::mesh_routing {

struct BreakerSettings {
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(10);
  std::uint32_t failure_threshold = 50;
  std::uint32_t half_open_quota = 10;
};

enum class ServiceBreakerState : std::uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

struct ServiceBreaker {
  BreakerSettings settings;
  Clock::TimePoint state_changed_at;
  std::optional<Clock::TimePoint> last_failure_at;
  std::uint64_t total_requests = 0;
  std::uint64_t rejected_requests = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t consecutive_successes = 0;
  std::uint32_t half_open_calls = 0;
  ServiceBreakerState state = ServiceBreakerState::Closed;
  // When the last half-open trial was admitted: a round whose trials never reported
  // starts again `open_timeout` later, so the breaker cannot stay half-open for good.
  std::optional<Clock::TimePoint> last_trial_at;
};

// Every operation holds the write lock of one map shard for a few field updates.
class ServiceCircuitBreakers {
 public:
  explicit ServiceCircuitBreakers(std::shared_ptr<Clock> clock = steady_clock(), BreakerSettings defaults = {});

  // Admitted or refused; creates the service's breaker on first use.
  [[nodiscard]] bool allow_request(const std::string& service);
  // Nothing for a service without a breaker.
  void record_success(const std::string& service);
  void record_failure(const std::string& service);
  // An admitted request ended before any node was asked (no route, every node
  // unhealthy, the transport's breaker refused): a half-open trial it took is given back.
  void abandon_trial(const std::string& service);

  // Settings a service's breaker takes when it is created.
  void set_override(std::string service, BreakerSettings settings) { overrides_.insert(std::move(service), settings); }
  [[nodiscard]] std::optional<ServiceBreaker> breaker(const std::string& service) const { return breakers_.get(service); }
  [[nodiscard]] const BreakerSettings& defaults() const { return defaults_; }
  [[nodiscard]] std::size_t size() const { return breakers_.keys().size(); }

 private:
  [[nodiscard]] ServiceBreaker fresh(const std::string& service) const;

  std::shared_ptr<Clock> clock_;
  BreakerSettings defaults_;
  ShardedMap<std::string, ServiceBreaker, StringKeyHash> breakers_;
  ShardedMap<std::string, BreakerSettings, StringKeyHash> overrides_;
};

}  // namespace kyr::core::mesh_routing
