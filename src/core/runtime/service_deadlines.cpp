/*
 * Flattens a manifest's time-outs into one table by topic at construction, so that a message costs
 * at most one hash lookup.
 */
#include "core/runtime/service_deadlines.hpp"

#include <algorithm>

namespace kyr::core::runtime {

ServiceDeadlines::ServiceDeadlines(const tarn::TarnManifest& manifest) {
  for (const auto& [name, service] : manifest.services) {
    if (service.timeout_ms > 0) declared_.emplace(name, std::chrono::milliseconds(service.timeout_ms));
  }
  // A service named like another's method keeps its own time-out.
  for (const auto& [name, service] : manifest.services) {
    for (const auto& [method, definition] : service.methods) {
      // With 500 on the service, a method declaring 200 gets 200 and a silent one gets 500. One
      // declaring 0 gets no entry, so limit_for gives it the runtime's limit.
      const auto ms = definition.timeout_ms.value_or(service.timeout_ms);
      if (ms > 0) declared_.emplace(name + "." + method, std::chrono::milliseconds(ms));
    }
  }
}

std::chrono::nanoseconds ServiceDeadlines::limit_for(std::string_view topic,
                                                     std::chrono::nanoseconds runtime_limit) const {
  if (declared_.empty()) return runtime_limit;
  const auto it = declared_.find(topic);
  if (it == declared_.end()) return runtime_limit;
  return std::min<std::chrono::nanoseconds>(it->second, runtime_limit);
}

}  // namespace kyr::core::runtime
