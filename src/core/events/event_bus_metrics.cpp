/*
 * Builds one shared set of four counters, two latency histograms and a gauge for an event bus,
 * each with its fixed series name and help text.
 */
#include "core/events/event_bus_metrics.hpp"

namespace kyr::core {

std::shared_ptr<EventBusMetrics> EventBusMetrics::create() {
  const std::vector<double> ms_buckets{1, 5, 10, 25, 50, 100, 250, 500, 1000, 5000};
  // The initializers match the struct's fields by position. Swapping two of the same type still
  // compiles, but each would then count under the other's name.
  return std::make_shared<EventBusMetrics>(EventBusMetrics{
      metrics::Counter::unchecked("kyr_eventbus_published_total", "Events published"),
      metrics::Counter::unchecked("kyr_eventbus_delivered_total", "Local deliveries that succeeded"),
      metrics::Counter::unchecked("kyr_eventbus_delivery_failures_total", "Local deliveries that failed or timed out"),
      metrics::Counter::unchecked("kyr_eventbus_publish_errors_total", "Publishes whose delivery path failed"),
      metrics::Histogram::unchecked("kyr_eventbus_publish_latency_ms", "Duration of a dispatched publish", ms_buckets),
      metrics::Histogram::unchecked("kyr_eventbus_delivery_latency_ms", "Duration of one local delivery", ms_buckets),
      metrics::Gauge::unchecked("kyr_eventbus_active_subscriptions", "Subscriptions after the last subscribe"),
  });
}

}  // namespace kyr::core
