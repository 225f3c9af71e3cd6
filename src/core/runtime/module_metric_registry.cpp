/*
 * Keeps gauge and counter samples in one process-wide map, first by owner and then by a text key
 * made of the metric name and its sorted labels. Recording builds the key and label map before it
 * takes the table's lock exclusively, then creates, overwrites or adds to the series. Lookup and
 * snapshot hold the same lock shared and return copies, so callers get no reference into the
 * table. A series stays until its owner is removed.
 */
#include "core/runtime/module_metric_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace kyr::core::runtime {
namespace {

struct MetricTable {
  std::shared_mutex lock;
  // Keyed by owner first: two modules using one name and labels keep two series.
  std::map<ModuleId, std::map<std::string, ModuleMetricEntry, std::less<>>> entries;
};

// The function-local static is built on first use, and the language makes that step thread-safe,
// so no set-up call is needed.
MetricTable& table() {
  static MetricTable instance;
  return instance;
}

}  // namespace

std::vector<MetricLabel> sort_metric_labels(std::vector<MetricLabel> labels) {
  std::stable_sort(labels.begin(), labels.end(),
                   [](const MetricLabel& a, const MetricLabel& b) { return a.first < b.first; });
  return labels;
}

// Sorting makes the caller's label order irrelevant: b=2,a=1 and a=1,b=2 under the name hits both
// give hits{a=1,b=2}. Without labels the key is the bare name, with no braces.
std::string metric_series_key(std::string_view name, std::span<const MetricLabel> labels) {
  std::string key(name);
  if (labels.empty()) return key;
  const auto sorted = sort_metric_labels({labels.begin(), labels.end()});
  key.push_back('{');
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i != 0) key.push_back(',');
    key.append(sorted[i].first).push_back('=');
    key.append(sorted[i].second);
  }
  key.push_back('}');
  return key;
}

std::expected<void, std::string> record_module_metric(std::string_view name, bool gauge, const ModuleId& owner,
                                                      std::span<const MetricLabel> labels, double value) {
  if (labels.size() > kMaxMetricLabels) {
    return std::unexpected(fmt::format("Too many labels: {} (max {})", labels.size(), kMaxMetricLabels));
  }
  std::string key = metric_series_key(name, labels);
  std::map<std::string, std::string> label_map;
  for (const auto& [k, v] : labels) label_map.insert_or_assign(k, v);
  const auto now = std::chrono::system_clock::now();
  const auto kind = gauge ? ModuleMetricKind::Gauge : ModuleMetricKind::Counter;
  // Moves label_map out, so it may run at most once per call; the branches below call it for a new
  // series or for a gauge that becomes a counter.
  auto fresh = [&] {
    return ModuleMetricEntry{kind, value, std::string(name), owner, std::move(label_map), now};
  };

  auto& t = table();
  std::unique_lock guard(t.lock);
  auto& series = t.entries[owner];
  auto it = series.find(key);
  if (it == series.end()) {
    series.emplace(std::move(key), fresh());
    return {};
  }
  ModuleMetricEntry& entry = it->second;
  if (gauge) {
    // A gauge keeps the series' name and labels; only its kind, value and time change.
    entry.kind = ModuleMetricKind::Gauge;
    entry.value = value;
    entry.updated_at = now;
  } else if (entry.kind == ModuleMetricKind::Counter) {
    entry.value += value;  // negative samples included
    entry.updated_at = now;
  } else {
    // A counter sample on a gauge series starts afresh: a gauge at 7 that gets a counter sample of
    // 2 becomes a counter at 2, not 9.
    entry = fresh();
  }
  return {};
}

void remove_module_metrics(const ModuleId& owner) {
  auto& t = table();
  std::unique_lock guard(t.lock);
  t.entries.erase(owner);
}

std::optional<ModuleMetricEntry> module_metric(const ModuleId& owner, std::string_view series_key) {
  auto& t = table();
  std::shared_lock guard(t.lock);
  auto owned = t.entries.find(owner);
  if (owned == t.entries.end()) return std::nullopt;
  auto it = owned->second.find(series_key);
  if (it == owned->second.end()) return std::nullopt;
  return it->second;
}

std::vector<ModuleMetricRow> module_metrics_snapshot() {
  auto& t = table();
  std::shared_lock guard(t.lock);
  std::vector<ModuleMetricRow> rows;
  for (const auto& [owner, series] : t.entries) {
    for (const auto& [key, entry] : series) rows.push_back({key, entry});
  }
  return rows;
}

}  // namespace kyr::core::runtime
