/*
 * Publishes the outcome of reconciliation runs in the running totals, the default metrics registry
 * and the log. A successful cycle passes through record_reconciliation_metrics, which updates the
 * totals first because the resulting cycle number goes into the log line. The start-up run and a
 * failed cycle have their own entry points, which leave the totals alone. The metrics named here
 * live in function-local statics keyed by name, so recording code needs no set-up call.
 */
#include "host/reconcile/reconcile_metrics.hpp"

#include <string>

#include "core/log/log.hpp"
#include "core/metrics/register.hpp"
#include "host/reconcile/reconciliation_metrics.hpp"

namespace kyr::host {

namespace {

namespace m = core::metrics;

// Registered on first use: a metric never touched stays out of the exposition.
template <const char* Name>
const m::Counter& named_counter() {
  // Each name instantiates its own function and so its own static, which registers the metric once
  // even when several threads make the first call together.
  static const m::Counter metric = m::register_counter(m::default_registry(), Name, "");
  return metric;
}
template <const char* Name>
const m::Gauge& named_gauge() {
  static const m::Gauge metric = m::register_gauge(m::default_registry(), Name, "");
  return metric;
}
template <const char* Name>
const m::Histogram& named_histogram() {
  static const m::Histogram metric = m::register_histogram(m::default_registry(), Name, "");
  return metric;
}

// The names serve as template arguments, so they must stay arrays with static storage; a string
// literal cannot be passed as a const char* template argument.
constexpr char kCycles[] = "kyr_reconciliation_cycles_total";
constexpr char kFailures[] = "kyr_reconciliation_failures_total";
constexpr char kDuration[] = "kyr_reconciliation_duration_seconds";
constexpr char kRegistered[] = "kyr_reconciliation_registered_modules";
constexpr char kRunning[] = "kyr_reconciliation_running_modules";
constexpr char kTotalRegistered[] = "kyr_reconciliation_total_registered";
constexpr char kPlacementSkipped[] = "kyr_reconciliation_placement_skipped";
constexpr char kFetched[] = "kyr_reconciliation_bundles_fetched_total";
constexpr char kLoaded[] = "kyr_reconciliation_modules_loaded_total";
constexpr char kOrphans[] = "kyr_reconciliation_orphans_stopped_total";
constexpr char kErrors[] = "kyr_reconciliation_errors_total";
constexpr char kStartupDuration[] = "kyr_startup_reconciliation_duration_seconds";
constexpr char kStartupLoaded[] = "kyr_startup_reconciliation_modules_loaded";
constexpr char kStartupErrors[] = "kyr_startup_reconciliation_errors";

// Keeps the fraction: 1,500,000,000 ns becomes 1.5.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::uint64_t whole_millis(std::chrono::nanoseconds duration) {
  // The cast truncates toward zero, so 1,999,999 ns gives 1. A negative duration gives 0, since
  // converting -1 to the unsigned type would yield a huge number.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::array<core::log::Field, 10> cycle_log_fields(std::uint64_t cycle, std::chrono::nanoseconds duration,
                                                  const ReconciliationStats& stats) {
  // The array size is part of the signature: an extra field needs the 10 raised here and in the
  // header.
  return {{{"cycle", cycle},
           {"duration_ms", whole_millis(duration)},
           {"registered", stats.registered},
           {"total_registered", stats.total_registered},
           {"placement_skipped", stats.placement_skipped},
           {"running", stats.running},
           {"fetched", stats.fetched},
           {"loaded", stats.loaded},
           {"orphans", stats.orphans},
           {"errors", stats.errors}}};
}

void record_reconciliation_metrics(ReconciliationTotals& totals, const core::Clock& clock,
                                   std::chrono::nanoseconds duration, const ReconciliationStats& stats) {
  // fetch_add returns the value before the addition, so the + 1 gives this cycle's own number:
  // after 4 recorded cycles, n is 5.
  const auto n = totals.total_cycles.fetch_add(1) + 1;
  totals.bundles_fetched.fetch_add(stats.fetched);
  totals.bundles_verified.fetch_add(stats.verified);
  totals.modules_loaded.fetch_add(stats.loaded);
  totals.orphans_stopped.fetch_add(stats.orphans);
  totals.errors.fetch_add(stats.errors);
  totals.set_last_cycle_at(clock.now());

  named_counter<kCycles>().inc();
  named_histogram<kDuration>().observe(seconds(duration));
  // The gauges are set even at 0, because they describe the latest cycle and would otherwise keep
  // the value of the one before.
  named_gauge<kRegistered>().set(static_cast<double>(stats.registered));
  named_gauge<kRunning>().set(static_cast<double>(stats.running));
  named_gauge<kTotalRegistered>().set(static_cast<double>(stats.total_registered));
  named_gauge<kPlacementSkipped>().set(static_cast<double>(stats.placement_skipped));
  // Skipping 0 keeps a counter out of the exposition until there is something to count, as
  // touching it would register it.
  if (stats.fetched != 0) named_counter<kFetched>().inc_by(stats.fetched);
  if (stats.loaded != 0) named_counter<kLoaded>().inc_by(stats.loaded);
  if (stats.orphans != 0) named_counter<kOrphans>().inc_by(stats.orphans);
  if (stats.errors != 0) named_counter<kErrors>().inc_by(stats.errors);

  // Kept in a local because the span only points at the array, which must outlive the log call.
  const auto fields = cycle_log_fields(n, duration, stats);
  KYR_LOG_DEBUG(kReconcileMetricsTarget, "Reconciliation metrics recorded", std::span<const core::log::Field>(fields));
}

void record_startup_reconciliation_metrics(std::chrono::nanoseconds duration, const ReconciliationStats& stats) {
  named_histogram<kStartupDuration>().observe(seconds(duration));
  // Gauges rather than counters: they hold the figures of the start-up run instead of adding up
  // over cycles.
  named_gauge<kStartupLoaded>().set(static_cast<double>(stats.loaded));
  named_gauge<kStartupErrors>().set(static_cast<double>(stats.errors));
  KYR_LOG_INFO(kReconcileMetricsTarget, "Startup reconciliation metrics recorded",
               {{"duration_ms", whole_millis(duration)},
                {"registered", stats.registered},
                {"running", stats.running},
                {"loaded", stats.loaded},
                {"errors", stats.errors}});
}

void record_reconciliation_failure() { named_counter<kFailures>().inc(); }

// Shared with the host's shutdown, which sets it to 0 after its wait.
void set_reconciliation_running_gauge(bool running) { reconciliation_is_running_gauge().set(running ? 1.0 : 0.0); }

}  // namespace kyr::host
