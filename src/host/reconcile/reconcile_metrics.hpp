#pragma once
// The reconciliation metrics, in the project's metrics registry under fixed names with
// no labels. Each metric is registered on first use, so one never touched is not
// exported.
#include <array>
#include <chrono>

#include "core/log/log_event.hpp"

#include "host/reconcile/reconcile_records.hpp"

namespace kyr::host {

inline constexpr std::string_view kReconcileMetricsTarget = "kyr_host::reconciliation::metrics";

// Adds one successful cycle to `totals` (last_cycle_at read from `clock`) and records
// the cycle metrics.
void record_reconciliation_metrics(ReconciliationTotals& totals, const core::Clock& clock,
                                   std::chrono::nanoseconds duration, const ReconciliationStats& stats);

// After a successful start-up run: the three start-up metrics.
void record_startup_reconciliation_metrics(std::chrono::nanoseconds duration, const ReconciliationStats& stats);

// kyr_reconciliation_failures_total + 1.
void record_reconciliation_failure();

// kyr_reconciliation_is_running.
void set_reconciliation_running_gauge(bool running);

// The fields of "Reconciliation cycle completed" and "Reconciliation metrics recorded".
[[nodiscard]] std::array<core::log::Field, 10> cycle_log_fields(std::uint64_t cycle, std::chrono::nanoseconds duration,
                                                                const ReconciliationStats& stats);

// Whole milliseconds, truncated.
[[nodiscard]] std::uint64_t whole_millis(std::chrono::nanoseconds duration);

}  // namespace kyr::host
