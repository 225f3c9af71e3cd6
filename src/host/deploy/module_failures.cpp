#include "host/deploy/module_failures.hpp"

#include <algorithm>
#include <utility>

#include "core/formats/utf8.hpp"

namespace kyr::host {

namespace {

std::string bounded(std::string text) {
  if (text.size() <= ModuleFailures::kMaxErrorText) return text;
  text.resize(ModuleFailures::kMaxErrorText);
  return core::lossy_utf8(text) + "...";  // a sequence split by the cut becomes U+FFFD
}

}  // namespace

void ModuleFailures::put(const core::ModuleId& id, std::string error, bool start_failed) {
  Entry entry{bounded(std::move(error)), std::chrono::system_clock::now(), start_failed};
  std::lock_guard lock(mutex_);
  if (!entries_.contains(id) && entries_.size() >= kMaxEntries) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(id, std::move(entry));
}

void ModuleFailures::start_failed(const core::ModuleId& id, std::string error) { put(id, std::move(error), true); }

void ModuleFailures::error(const core::ModuleId& id, std::string error) { put(id, std::move(error), false); }

void ModuleFailures::started(const core::ModuleId& id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end() && it->second.start_failed) entries_.erase(it);
}

void ModuleFailures::forget(const core::ModuleId& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::optional<ModuleFailures::Entry> ModuleFailures::find(const core::ModuleId& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kyr::host
