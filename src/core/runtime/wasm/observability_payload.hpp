#pragma once
// The line-oriented texts a guest sends with metrics_record and health_report.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/module_health_table.hpp"
#include "core/runtime/module_metric_registry.hpp"

namespace kyr::core::runtime::wasm {

struct MetricPayload {
  std::string name;
  bool gauge = false;
  double value = 0.0;
  std::vector<MetricLabel> labels;  // in payload order
};

struct HealthPayload {
  ModuleHealthState status = ModuleHealthState::Healthy;
  // Never set for healthy; for the others the second line, empty when absent.
  std::optional<std::string> reason;
};

// Lines split at "\n", one trailing "\r" dropped from each, no empty line after a final
// "\n". The first violation is the error text.
std::expected<MetricPayload, std::string> parse_metric_payload(std::string_view text);
std::expected<HealthPayload, std::string> parse_health_payload(std::string_view text);

}  // namespace kyr::core::runtime::wasm
