// libFuzzer target for the metric and health texts a guest sends: the parsers, then the
// process-wide tables they feed. A parsed metric written back as text parses to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/runtime/module_health_table.hpp"
#include "core/runtime/module_metric_registry.hpp"
#include "core/runtime/wasm/observability_payload.hpp"

namespace {

using namespace kyr::core::runtime;
using namespace kyr::core::runtime::wasm;

void require(bool condition) {
  if (!condition) std::abort();
}

// Line feeds separate the fields of the rebuilt text, so one inside a field would split it, and a
// trailing carriage return would join the next line feed into a CR LF line end.
bool plain(std::string_view s) { return s.find('\n') == std::string_view::npos && !s.ends_with('\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Spreads the records over four owners by input length: 10 bytes gives instance "2".
  const kyr::core::ModuleId owner{"fuzz", "1.0.0", std::to_string(size % 4)};

  if (auto metric = parse_metric_payload(text)) {
    require(!metric->name.empty());
    auto recorded = record_module_metric(metric->name, metric->gauge, owner, metric->labels, metric->value);
    // Exactly kMaxMetricLabels labels must still be accepted, whatever earlier inputs left in the
    // process-wide table.
    require(recorded.has_value() == (metric->labels.size() <= kMaxMetricLabels));
    if (recorded) {
      const auto key = metric_series_key(metric->name, metric->labels);
      require(key.starts_with(metric->name));
      require(module_metric(owner, key).has_value());
    }
    // Written back with its labels, a metric reads the same.
    bool simple = plain(metric->name);
    // Only keys are barred from holding '=': key "a" with value "b=c" is written "a=b=c" and has
    // to split at the first '='.
    for (const auto& [k, v] : metric->labels) simple = simple && plain(k) && plain(v) && k.find('=') == std::string::npos;
    if (simple) {
      // The value is always written as 1, so the checks below compare name, kind and labels but
      // not the number.
      std::string again = metric->name + "\n" + (metric->gauge ? "gauge" : "counter") + "\n1";
      for (const auto& [k, v] : metric->labels) again += "\n" + k + "=" + v;
      auto reparsed = parse_metric_payload(again);
      require(reparsed.has_value());
      require(reparsed->name == metric->name && reparsed->gauge == metric->gauge);
      require(reparsed->labels == metric->labels);
    }
  }

  if (auto health = parse_health_payload(text)) {
    // A reason is present exactly when the status is not Healthy.
    require(health->reason.has_value() == (health->status != ModuleHealthState::Healthy));
    const std::string component = "wasm:" + owner.to_string();
    record_module_health(component, ModuleHealthReport{.module_id = owner, .status = health->status,
                                                       .reason = health->reason});
    auto stored = module_health(component);
    require(stored != nullptr);
    require(stored->snapshot().reason == health->reason);
    // The table outlives this call, so the entry is dropped once its stored reason has been
    // compared.
    remove_module_health(component);
  }
  return 0;
}
