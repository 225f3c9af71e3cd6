#pragma once
// What one reconciliation pass and one cycle report, the node's running totals, and the
// knobs (periods, clocks, limits) the loop and the cycle run with.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/async/clock.hpp"
#include "core/types/module_id.hpp"

namespace kyr::host {

enum class ReconcileAction : std::uint8_t { BundleFetched, BundleVerified, ModuleLoaded, NoActionNeeded };

// "BundleFetched", ...: the name log fields show.
[[nodiscard]] std::string_view reconcile_action_name(ReconcileAction action);

struct ReconciliationStats {
  std::uint64_t registered = 0;
  std::uint64_t running = 0;
  std::uint64_t fetched = 0;
  std::uint64_t verified = 0;
  std::uint64_t loaded = 0;
  std::uint64_t orphans = 0;
  std::uint64_t bundles_removed = 0;
  std::uint64_t bytes_freed = 0;
  std::uint64_t total_registered = 0;
  std::uint64_t placement_skipped = 0;
  std::uint64_t cooldown_skipped = 0;
  std::uint64_t errors = 0;
  bool operator==(const ReconciliationStats&) const = default;
};

// The node's reconciliation totals since the process started. Counters are raised with
// atomic adds, so a reader may see one cycle partly added.
struct ReconciliationTotals {
  std::atomic<std::uint64_t> total_cycles{0};
  std::atomic<std::uint64_t> bundles_fetched{0};
  std::atomic<std::uint64_t> bundles_verified{0};
  std::atomic<std::uint64_t> modules_loaded{0};
  std::atomic<std::uint64_t> orphans_stopped{0};
  std::atomic<std::uint64_t> errors{0};

  void set_last_cycle_at(core::Clock::TimePoint at) {
    std::lock_guard lock(mutex_);
    last_cycle_at_ = at;
  }
  [[nodiscard]] std::optional<core::Clock::TimePoint> last_cycle_at() const {
    std::lock_guard lock(mutex_);
    return last_cycle_at_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<core::Clock::TimePoint> last_cycle_at_;
};

// When each module's last failed pass was handled; lent by the loop to one cycle at a
// time.
using FailureCooldowns = std::unordered_map<core::ModuleId, core::Clock::TimePoint>;

struct ReconcileSettings {
  std::shared_ptr<core::Clock> clock = core::steady_clock();
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  std::chrono::nanoseconds cycle_period = std::chrono::seconds(10);
  std::chrono::nanoseconds status_period = std::chrono::seconds(1);
  // A module whose pass failed is left out of the cycles for this long.
  std::chrono::nanoseconds failure_cooldown = std::chrono::seconds(60);
  std::size_t concurrency = 10;
  // The totals the loop raises and the cycle reads; null: the loop keeps its own.
  std::shared_ptr<ReconciliationTotals> totals;
};

}  // namespace kyr::host
