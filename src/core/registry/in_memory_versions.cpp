// Versions, provider selection and dependency resolution.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/registry/registry_log.hpp"
#include "core/registry/service_match.hpp"

namespace kyr::core::registry {

namespace {

using mesh::registry::MeshRegistryError;

std::string unmet_text(const std::string& service, const std::optional<semver::VersionReq>& req) {
  if (!req) return fmt::format("No provider found for required service '{}'", service);
  return fmt::format("No provider found for required service '{}' matching version constraint '{}'", service,
                     req->to_string());
}

// A requirement's version constraint, absent when it names none; a text that is no
// constraint gives the message each operation wraps in its own error kind.
ResultOf<std::optional<semver::VersionReq>, std::string> parse_constraint(const ServiceRequirement& req) {
  if (!req.version) return std::optional<semver::VersionReq>{};
  auto parsed = semver::VersionReq::parse(*req.version);
  if (!parsed) {
    return fail(fmt::format("Invalid version constraint '{}' for service '{}': {}", *req.version, req.service,
                            parsed.error().to_string()));
  }
  return std::optional<semver::VersionReq>(std::move(*parsed));
}

}  // namespace

Task<std::vector<ModuleId>> InMemoryRegistry::list_module_versions(std::string service_pattern,
                                                                   std::optional<semver::VersionReq> requirement) {
  // Both read locks together, capabilities first, so the versions belong to the
  // providers found.
  auto caps = co_await capabilities_.read();
  auto meta = co_await metadata_.read();
  std::vector<std::pair<semver::Version, const ModuleId*>> found;
  for (const auto& [id, declared] : *caps) {
    if (!provides_match(declared.provides, service_pattern)) continue;
    auto record = meta->find(id);
    if (record == meta->end()) continue;
    auto version = semver::Version::parse(record->second.version);
    if (!version) {
      KYR_LOG_WARN(kLogTarget, "Module has invalid semantic version, skipping",
                   {{"module_id", id.to_string()}, {"version", record->second.version}});
      continue;
    }
    if (requirement && !requirement->matches(*version)) continue;
    found.emplace_back(std::move(*version), &id);
  }
  std::ranges::stable_sort(found, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ModuleId> out;
  out.reserve(found.size());
  for (const auto& [_, id] : found) out.push_back(*id);
  meta.unlock();
  caps.unlock();
  co_return out;
}

MeshTask<void> InMemoryRegistry::record_provider(ProviderSelections& out, const std::string& key,
                                                 const ModuleId& provider) {
  std::optional<std::string> version_text;
  {
    auto meta = co_await metadata_.read();
    if (auto it = meta->find(provider); it != meta->end()) version_text = it->second.version;
  }
  if (!version_text) {
    co_return fail(MeshRegistryError::configuration(
        fmt::format("Provider {} metadata missing (internal error)", provider.to_string())));
  }
  auto version = semver::Version::parse(*version_text);
  if (!version) {
    co_return fail(MeshRegistryError::configuration(fmt::format("Provider {} has invalid version '{}': {}",
                                                                provider.to_string(), *version_text,
                                                                version.error().to_string())));
  }
  out.insert_or_assign(key, ProviderSelection{provider, std::move(*version), 1.0F});
  co_return mesh::registry::MeshResult<void>{};
}

MeshTask<ProviderSelections> InMemoryRegistry::find_providers_by_version(std::vector<ServiceRequirement> requirements) {
  ProviderSelections out;
  for (const auto& req : requirements) {
    auto constraint = parse_constraint(req);
    if (!constraint) co_return fail(MeshRegistryError::dependency_not_satisfied(std::move(constraint.error())));
    std::optional<semver::VersionReq> version = std::move(*constraint);
    auto providers = co_await list_module_versions(req.service, version);
    if (!providers) {
      co_return fail(MeshRegistryError::dependency_not_satisfied(fmt::format(
          "Failed to find providers for service '{}': {}", req.service, providers.error().to_string())));
    }
    if (providers->empty()) {
      if (req.optional) continue;
      co_return fail(MeshRegistryError::dependency_not_satisfied(unmet_text(req.service, version)));
    }
    auto recorded = co_await record_provider(out, req.service, providers->front());
    if (!recorded) co_return fail(std::move(recorded.error()));
  }
  co_return out;
}

MeshTask<ProviderSelections> InMemoryRegistry::select_provider(tarn::TarnManifest manifest) {
  ProviderSelections out;
  for (const auto& req : manifest.requires_section.services) {
    auto constraint = parse_constraint(req);
    if (!constraint) co_return fail(MeshRegistryError::configuration(std::move(constraint.error())));
    std::optional<semver::VersionReq> version = std::move(*constraint);
    auto providers = co_await list_module_versions(req.service, version);
    if (!providers) {
      co_return fail(MeshRegistryError::dependency_not_satisfied(fmt::format(
          "Failed to find providers for service '{}': {}", req.service, providers.error().to_string())));
    }
    if (providers->empty()) {
      if (req.optional) continue;
      const std::string constraint_text =
          req.version ? fmt::format(" with version constraint '{}'", *req.version) : std::string();
      co_return fail(MeshRegistryError::dependency_not_satisfied(
          fmt::format("No provider found for required service '{}'{}", req.service, constraint_text)));
    }
    auto recorded = co_await record_provider(out, req.service, providers->front());
    if (!recorded) co_return fail(std::move(recorded.error()));
  }
  co_return out;
}

MeshTask<ProviderSelections> InMemoryRegistry::find_provider(std::vector<ServiceRequirement> requirements) {
  ProviderSelections out;
  for (const auto& req : requirements) {
    auto constraint = parse_constraint(req);
    if (!constraint) co_return fail(MeshRegistryError::configuration(std::move(constraint.error())));
    std::optional<semver::VersionReq> version = std::move(*constraint);
    auto primary = co_await list_module_versions(req.service, version);
    if (primary && !primary->empty()) {
      auto recorded = co_await record_provider(out, req.service, primary->front());
      if (!recorded) co_return fail(std::move(recorded.error()));
      continue;
    }
    if (!req.fallback) {
      if (req.optional) continue;
      co_return fail(MeshRegistryError::dependency_not_satisfied(unmet_text(req.service, version)));
    }
    // The version requirement belongs to the primary service, not to the fallback.
    std::optional<semver::VersionReq> any_version;
    auto fallback = co_await list_module_versions(*req.fallback, any_version);
    if (fallback && !fallback->empty()) {
      auto recorded = co_await record_provider(out, req.service, fallback->front());
      if (!recorded) co_return fail(std::move(recorded.error()));
      continue;
    }
    if (req.optional) continue;
    co_return fail(MeshRegistryError::dependency_not_satisfied(fmt::format(
        "No provider found for required service '{}' (primary) or '{}' (fallback)", req.service, *req.fallback)));
  }
  co_return out;
}

Task<void> InMemoryRegistry::resolve_dependencies(ModuleId module_id) {
  auto caps = co_await capabilities_.read();
  const CapabilityMap& table = *caps;
  auto start = table.find(module_id);
  if (start == table.end()) {
    co_return fail(CoreError::configuration(fmt::format("Module {} is not registered", module_id.to_string())));
  }
  for (const auto& wanted : start->second.requires_) {
    const bool provided =
        std::ranges::any_of(table, [&](const auto& entry) { return provides_match(entry.second.provides, wanted); });
    if (!provided) {
      co_return fail(CoreError::configuration(
          fmt::format("Missing dependency: no provider found for service '{}'", wanted)));
    }
  }

  // Depth-first search over "requires a service that p provides". A module that
  // provides its own requirement satisfies it and is skipped: that is no cycle.
  std::unordered_set<const ModuleId*> visited;
  std::unordered_set<const ModuleId*> path;
  auto has_cycle = [&](auto& self, const ModuleId* m) -> bool {
    visited.insert(m);
    path.insert(m);
    auto entry = table.find(*m);
    if (entry != table.end()) {
      for (const auto& wanted : entry->second.requires_) {
        for (const auto& [pid, pcaps] : table) {
          if (&pid == m || !provides_match(pcaps.provides, wanted)) continue;
          if (&pid == &start->first || path.contains(&pid)) return true;
          if (visited.contains(&pid)) continue;
          if (self(self, &pid)) return true;
        }
      }
    }
    path.erase(m);
    return false;
  };
  if (has_cycle(has_cycle, &start->first)) {
    co_return fail(CoreError::configuration(
        fmt::format("Circular dependency detected involving module {}", module_id.to_string())));
  }
  co_return Result<void>{};
}

}  // namespace kyr::core::registry
