#pragma once
// The text of "sys.metrics".
#include <map>
#include <string>
#include <vector>

#include "core/mesh/cluster/runtime_mesh.hpp"
#include "host/sys/sys_module.hpp"

namespace kyr::host::sys {

struct MetricLine {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0.0;
};

// NaN, +Inf, -Inf; otherwise the shortest fixed-point text that reads back the same
// double, without exponent ("3", "0.1").
void append_metric_value(std::string& out, double value);
// One line per module metric (label values escaped; a metric or label name that is not
// valid is left out with a warning), then the ten host lines.
[[nodiscard]] std::string metrics_text(const std::vector<MetricLine>& lines,
                                       const core::mesh::MeshMetricsSnapshot& host);

}  // namespace kyr::host::sys
