/*
 * Keeps the bundle metrics and offers small functions to record into them. Each metric is a
 * function-local static, created and registered in the default registry when first used, so
 * start-up needs no setup call. A metric that cannot be created or registered ends the process.
 */
#include "host/bundle_rpc/bundle_metrics.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/metrics/registry.hpp"

namespace kyr::host::bundle_metrics {

namespace {

namespace m = core::metrics;

// Does not return, which lets `registered` use the created metric after its checks without another
// branch.
[[noreturn]] void fatal(const std::string& name, const std::string& why) {
  std::fprintf(stderr, "Failed to register %s metric: %s\n", name.c_str(), why.c_str());
  std::abort();
}

// `name` serves only the failure message; the metric's own name is the one given to `create`, so
// both literals must be kept alike.
template <class Metric, class Created>
Metric registered(const std::string& name, Created created) {
  if (!created) fatal(name, created.error().to_string());
  if (auto r = m::default_registry().register_metric(*created); !r) fatal(name, r.error().to_string());
  return std::move(*created);
}

// C++ initializes a local static once even when several threads arrive together, so the
// registration runs a single time. The other accessors rely on this too.
const m::CounterFamily& requests() {
  static const auto metric = registered<m::CounterFamily>(
      "bundle_fetch_requests_total",
      m::CounterFamily::create("bundle_fetch_requests_total", "Total number of bundle fetch requests",
                               {"result", "peer_id"}));
  return metric;
}

// The bounds are in seconds and ascend from 1 ms to 10 s: a fetch of 0.03 s falls between 0.01 and
// 0.05, one of 12 s lies past the last bound.
const m::HistogramFamily& durations() {
  static const auto metric = registered<m::HistogramFamily>(
      "bundle_fetch_duration_seconds",
      m::HistogramFamily::create("bundle_fetch_duration_seconds", "Duration of bundle fetch operations in seconds",
                                 {"result", "peer_id"}, {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10}));
  return metric;
}

const m::CounterFamily& bytes() {
  static const auto metric = registered<m::CounterFamily>(
      "bundle_fetch_bytes_total",
      m::CounterFamily::create("bundle_fetch_bytes_total", "Total bytes transferred in bundle operations",
                               {"direction", "peer_id"}));
  return metric;
}

const m::CounterFamily& hits() {
  static const auto metric = registered<m::CounterFamily>(
      "bundle_cache_hits_total",
      m::CounterFamily::create("bundle_cache_hits_total", "Total number of bundle cache hits", {"node_id"}));
  return metric;
}

const m::CounterFamily& misses() {
  static const auto metric = registered<m::CounterFamily>(
      "bundle_cache_misses_total",
      m::CounterFamily::create("bundle_cache_misses_total", "Total number of bundle cache misses", {"node_id"}));
  return metric;
}

const m::Gauge& active() {
  static const auto metric = registered<m::Gauge>(
      "bundle_active_fetches",
      m::Gauge::create("bundle_active_fetches", "Number of currently active bundle fetch operations"));
  return metric;
}

}  // namespace

// Label values go by position and must follow the order declared in `requests()`: result, then
// peer_id. Both are string views, so a swap would still compile.
void count_fetch_request(std::string_view result, std::string_view peer_id) {
  requests().with_labels({result, peer_id}).inc();
}
void observe_fetch_duration(std::string_view result, std::string_view peer_id, double seconds) {
  durations().with_labels({result, peer_id}).observe(seconds);
}
void add_fetch_bytes(std::string_view direction, std::string_view peer_id, std::uint64_t amount) {
  bytes().with_labels({direction, peer_id}).inc_by(amount);
}
void count_cache_hit(std::string_view node_id) { hits().with_labels({node_id}).inc(); }
void count_cache_miss(std::string_view node_id) { misses().with_labels({node_id}).inc(); }
// Each call needs one `active_fetch_finished` on every way out of the fetch, errors included, or
// the gauge stays too high.
void active_fetch_started() { active().inc(); }
void active_fetch_finished() { active().dec(); }

}  // namespace kyr::host::bundle_metrics
