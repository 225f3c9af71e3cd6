#pragma once
// EventBusMetrics: the instruments a bus updates when a set is attached. Latencies are
// whole milliseconds as floating-point numbers.
#include <memory>

#include "core/metrics/counter.hpp"
#include "core/metrics/gauge.hpp"
#include "core/metrics/histogram.hpp"

namespace kyr::core {

struct EventBusMetrics {
  metrics::Counter published;
  metrics::Counter delivered;
  metrics::Counter delivery_failures;
  metrics::Counter publish_errors;
  metrics::Histogram publish_latency_ms;
  metrics::Histogram delivery_latency_ms;
  metrics::Gauge active_subscriptions;

  // Detached series under the bus's names; a caller registers them where it wants them seen.
  static std::shared_ptr<EventBusMetrics> create();
};

}  // namespace kyr::core
