#include "core/runtime/module_health_table.hpp"

#include <map>
#include <shared_mutex>

namespace kyr::core::runtime {
namespace {

struct HealthTable {
  std::shared_mutex lock;
  std::map<std::string, std::shared_ptr<const SharedHealthReport>, std::less<>> entries;
};

HealthTable& table() {
  static HealthTable instance;
  return instance;
}

}  // namespace

ModuleHealthReport SharedHealthReport::snapshot() const {
  std::lock_guard guard(lock_);
  return report_;
}

void record_module_health(std::string component, ModuleHealthReport report) {
  report.component = component;  // the stored copy always names its own key
  auto stored = std::make_shared<const SharedHealthReport>(std::move(report));
  auto& t = table();
  std::unique_lock guard(t.lock);
  t.entries.insert_or_assign(std::move(component), std::move(stored));
}

std::shared_ptr<const SharedHealthReport> module_health(std::string_view component) {
  auto& t = table();
  std::shared_lock guard(t.lock);
  auto it = t.entries.find(component);
  if (it == t.entries.end()) return nullptr;
  return it->second;
}

void remove_module_health(std::string_view component) {
  auto& t = table();
  std::unique_lock guard(t.lock);
  auto it = t.entries.find(component);
  if (it != t.entries.end()) t.entries.erase(it);
}

void remove_module_health_of(const ModuleId& id) {
  auto& t = table();
  std::unique_lock guard(t.lock);
  std::erase_if(t.entries, [&](const auto& entry) { return entry.second->snapshot().module_id == id; });
}

std::vector<ModuleHealthReport> module_health_snapshot() {
  std::vector<std::shared_ptr<const SharedHealthReport>> held;
  {
    auto& t = table();
    std::shared_lock guard(t.lock);
    held.reserve(t.entries.size());
    for (const auto& [name, report] : t.entries) held.push_back(report);
  }
  std::vector<ModuleHealthReport> out;
  out.reserve(held.size());
  for (const auto& report : held) out.push_back(report->snapshot());
  return out;
}

}  // namespace kyr::core::runtime
