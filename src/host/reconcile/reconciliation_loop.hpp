#pragma once
// The reconciliation loop: one cycle every 10 s until cancelled, with its totals and
// metrics, and in test mode the status file every second; and the one cycle host
// start-up runs before it, to bring a crashed node's modules back.
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.hpp"
#include "host/reconcile/reconcile_records.hpp"
#include "host/reconcile/runtime_gates.hpp"

namespace kyr::host {

// Whether a cycle fetched, verified, loaded, stopped, collected or failed anything: the
// loop logs "Reconciliation cycle completed" at info then, at debug otherwise.
[[nodiscard]] bool cycle_changed_something(const ReconciliationStats& stats);

class HostRuntime;

inline constexpr std::string_view kReconcileLoopTarget = "kyr_host::reconciliation::loop_impl";
inline constexpr std::string_view kReconcileStartupTarget = "kyr_host::reconciliation::startup";

// Never fails. A tick that falls due while a cycle runs is delivered when it ends (one
// per wait, no skipping); among the events ready together one is picked at random, so a
// shutdown may wait behind overdue ticks.
boost::asio::awaitable<void> run_reconciliation_loop(std::shared_ptr<HostRuntime> runtime,
                                                     core::CancellationToken shutdown);
boost::asio::awaitable<void> run_reconciliation_loop(std::shared_ptr<HostRuntime> runtime,
                                                     core::CancellationToken shutdown, ReconcileSettings settings);

// One cycle with no cool-down map; records the start-up metrics on success. Touches no
// totals.
boost::asio::awaitable<ReconcileResult<ReconciliationStats>> run_startup_reconciliation(
    std::shared_ptr<HostRuntime> runtime);
boost::asio::awaitable<ReconcileResult<ReconciliationStats>> run_startup_reconciliation(
    std::shared_ptr<HostRuntime> runtime, ReconcileSettings settings);

// Host start-up's part, when the host has a bundle cache (else it does nothing): the
// start-up run (a failure is logged), then the loop started as a task whose token and
// handle go into the host's slots.
boost::asio::awaitable<void> start_reconciliation(std::shared_ptr<HostRuntime> runtime,
                                                  ReconcileSettings settings = {});

}  // namespace kyr::host
