#pragma once
// One reconciliation cycle: reconcile every module placed on this node (at most
// `concurrency` at a time, modules in failure cool-down skipped), stop what runs here
// without being placed, and on some cycles collect unused bundles from the cache.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "host/reconcile/reconcile_records.hpp"
#include "host/reconcile/runtime_gates.hpp"

namespace kyr::host {

class HostRuntime;

inline constexpr std::string_view kReconcileCycleTarget = "kyr_host::reconciliation::cycle";
// The record entry naming the bundle a module uses (JSON text).
inline constexpr std::string_view kBundleChecksumExtKey = "kyr:bundle_checksum";

// `cooldowns` is absent in the start-up run; `totals.total_cycles` decides whether the
// collection is due (at 0, 1 and every multiple of 10).
boost::asio::awaitable<ReconcileResult<ReconciliationStats>> reconcile_cycle(std::shared_ptr<HostRuntime> host,
                                                                             FailureCooldowns* cooldowns,
                                                                             const ReconcileSettings& settings,
                                                                             const ReconciliationTotals& totals);

// The placed modules to reconcile now: those without a failure younger than the
// cool-down period. Counts and logs each skip.
[[nodiscard]] std::vector<core::ModuleId> is_in_failure_cooldown(const std::vector<core::ModuleId>& placed,
                                                                 const FailureCooldowns* cooldowns,
                                                                 core::Clock::TimePoint now,
                                                                 std::chrono::nanoseconds period,
                                                                 std::uint64_t& skipped);

// Whether the collection runs in a cycle that sees `total_cycles`.
[[nodiscard]] constexpr bool collection_due(std::uint64_t total_cycles) {
  return total_cycles == 1 || total_cycles % 10 == 0;
}

}  // namespace kyr::host
