#include "host/module_loader/capability_declaration.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/formats/debug_format.hpp"
#include "core/log/log.hpp"
#include "core/tarn/capability_namespace.hpp"

namespace kyr::host {
namespace {

constexpr const char* kTarget = "kyr_host::module_loader";

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += core::debug_quote(items[i]);
  }
  return out + "]";
}

}  // namespace

core::registry::ModuleCapabilities derive_requires_from_capabilities(const core::tarn::TarnManifest& manifest) {
  core::registry::ModuleCapabilities caps;
  const std::string& name = manifest.module.name;
  caps.provides = manifest.provides.services;
  caps.provides.insert(caps.provides.end(), manifest.provides.events.begin(), manifest.provides.events.end());
  for (const auto& req : manifest.requires_section.services) caps.requires_.push_back(req.service);

  KYR_LOG_INFO(kTarget, fmt::format("[CAPABILITY-LOAD] Module {} has {} capability namespaces in manifest", name,
                                    manifest.capabilities.size()));
  // Namespaces in name order, so the declaration does not depend on hashing.
  std::vector<const std::pair<const std::string, std::unordered_map<std::string, bool>>*> namespaces;
  for (const auto& entry : manifest.capabilities) namespaces.push_back(&entry);
  std::sort(namespaces.begin(), namespaces.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* ns : namespaces) {
    std::vector<std::pair<std::string, bool>> ops(ns->second.begin(), ns->second.end());
    std::sort(ops.begin(), ops.end());
    std::string shown = "{";
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (i) shown += ", ";
      shown += fmt::format("{}: {}", core::debug_quote(ops[i].first), ops[i].second);
    }
    shown += "}";
    KYR_LOG_INFO(kTarget, fmt::format("[CAPABILITY-LOAD] Module {} namespace '{}' has {} operations: {}", name, ns->first,
                                      ops.size(), shown));
    const bool enabled = std::any_of(ops.begin(), ops.end(), [](const auto& op) { return op.second; });
    if (enabled && std::find(caps.requires_.begin(), caps.requires_.end(), ns->first) == caps.requires_.end()) {
      caps.requires_.push_back(ns->first);
      KYR_LOG_INFO(kTarget, fmt::format("[CAPABILITY-LOAD] Added '{}' to requires for module {}", ns->first, name));
    }
  }
  KYR_LOG_INFO(kTarget,
               fmt::format("[CAPABILITY-LOAD] Final requires for module {}: {}", name, debug_list(caps.requires_)));
  caps.permissions = core::tarn::collect_required_capabilities(manifest);

  if (!manifest.provides.services.empty()) {
    const auto service = manifest.services.find(manifest.provides.services.front());
    if (service != manifest.services.end()) {
      const std::uint32_t ms = service->second.timeout_ms;
      caps.qos.max_latency = core::Duration{ms / 1000, (ms % 1000) * 1000000u};
      caps.resources.max_throughput = service->second.rate_limit_per_minute;
      if (service->second.rate_limit_per_minute) caps.resources.max_memory = 104857600;
    }
  }
  caps.qos.delivery = core::DeliveryGuarantee::AtMostOnce;
  return caps;
}

}  // namespace kyr::host
