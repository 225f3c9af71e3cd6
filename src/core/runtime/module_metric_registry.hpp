#pragma once
// The process-wide table of metric samples that modules record (gauges and counters with
// labels). Written by the WebAssembly host functions and by the native and process
// dispatchers; read by the system module.
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/module_id.hpp"

namespace kyr::core::runtime {

using MetricLabel = std::pair<std::string, std::string>;

inline constexpr std::size_t kMaxMetricLabels = 10;

enum class ModuleMetricKind { Gauge, Counter };

struct ModuleMetricEntry {
  ModuleMetricKind kind = ModuleMetricKind::Gauge;
  double value = 0.0;
  std::string name;
  ModuleId owner;
  // A later pair with an equal key replaces the earlier one here; both stay in the series key.
  std::map<std::string, std::string> labels;
  std::chrono::system_clock::time_point updated_at;
};

// One row of a snapshot: the owner and series key that identify the entry, and the entry.
struct ModuleMetricRow {
  std::string series_key;
  ModuleMetricEntry entry;
};

// Ascending byte order of the keys; pairs with equal keys keep their order.
[[nodiscard]] std::vector<MetricLabel> sort_metric_labels(std::vector<MetricLabel> labels);

// name, or name{k1=v1,k2=v2} with the keys sorted.
[[nodiscard]] std::string metric_series_key(std::string_view name, std::span<const MetricLabel> labels);

// Fails only with "Too many labels: {} (max {})"; nothing is changed then. Series are kept
// apart per owner, so no module adds into or replaces another module's series.
std::expected<void, std::string> record_module_metric(std::string_view name, bool gauge, const ModuleId& owner,
                                                      std::span<const MetricLabel> labels, double value);

// Copy of one series of one owner.
[[nodiscard]] std::optional<ModuleMetricEntry> module_metric(const ModuleId& owner, std::string_view series_key);

// Drops every series of the owner: an unloaded instance's samples go with it.
void remove_module_metrics(const ModuleId& owner);

// Copy of the whole table, ordered by owner then series key.
[[nodiscard]] std::vector<ModuleMetricRow> module_metrics_snapshot();

}  // namespace kyr::core::runtime
