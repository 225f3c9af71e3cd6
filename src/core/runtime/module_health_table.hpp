#pragma once
// The process-wide table of health reports that modules send, keyed by component name.
// WebAssembly modules use "wasm:" plus the instance's display id; other writers choose
// their own names.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/module_id.hpp"

namespace kyr::core::runtime {

enum class ModuleHealthState { Healthy, Degraded, Unhealthy };

struct ModuleHealthReport {
  std::string component;
  ModuleId module_id;
  ModuleHealthState status = ModuleHealthState::Healthy;
  std::optional<std::string> reason;
  // Filled by writers other than the WebAssembly runtime; their meaning.
  std::optional<std::string> details;
  std::chrono::system_clock::time_point reported_at;
};

// A stored report, shared by the table and its readers; locked only while copied.
class SharedHealthReport {
 public:
  explicit SharedHealthReport(ModuleHealthReport report) : report_(std::move(report)) {}
  [[nodiscard]] ModuleHealthReport snapshot() const;

 private:
  mutable std::mutex lock_;
  ModuleHealthReport report_;
};

// Replaces whatever was stored under the name; a reader holding the old report keeps it.
void record_module_health(std::string component, ModuleHealthReport report);

// The stored report under the name, if any.
[[nodiscard]] std::shared_ptr<const SharedHealthReport> module_health(std::string_view component);

// Removes the entry; a missing entry is no error.
void remove_module_health(std::string_view component);

// Removes every report the module instance sent, under whatever name: an unloaded
// instance leaves no report behind to be read as its successor's.
void remove_module_health_of(const ModuleId& id);

// Copies of all reports, ordered by component name.
[[nodiscard]] std::vector<ModuleHealthReport> module_health_snapshot();

}  // namespace kyr::core::runtime
