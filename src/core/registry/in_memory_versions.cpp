// Versions, provider selection and dependency resolution.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/registry/provider_resolution.hpp"
#include "core/registry/registry_log.hpp"
#include "core/registry/service_match.hpp"

namespace kyr::core::registry {

// Answers version queries and checks dependencies against the capability and metadata tables.
// list_module_versions returns matching providers, newest first, leaving out those without
// metadata, with an unparsable version or outside the requirement. The three selection methods
// pass this registry as a lookup interface to shared resolution routines, and provider_versions
// and provider_version_text serve as its lookups. resolve_dependencies first checks that each
// direct requirement has a provider, then searches the provider graph for cycles under one read
// lock.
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
  // Sorts by parsed version, not by text, so 1.10.0 comes before 1.9.0; equal versions keep the
  // order in which the table was walked.
  std::ranges::stable_sort(found, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ModuleId> out;
  out.reserve(found.size());
  for (const auto& [_, id] : found) out.push_back(*id);
  // Released only after the ids are copied, because found holds pointers to keys inside the
  // capability table.
  meta.unlock();
  caps.unlock();
  co_return out;
}

boost::asio::awaitable<std::optional<std::string>> InMemoryRegistry::provider_version_text(ModuleId provider) {
  auto meta = co_await metadata_.read();
  auto it = meta->find(provider);
  if (it == meta->end()) co_return std::nullopt;
  co_return it->second.version;
}

Task<std::vector<ModuleId>> InMemoryRegistry::provider_versions(std::string pattern,
                                                                std::optional<semver::VersionReq> requirement) {
  co_return co_await list_module_versions(std::move(pattern), std::move(requirement));
}

MeshTask<ProviderSelections> InMemoryRegistry::find_providers_by_version(std::vector<ServiceRequirement> requirements) {
  // No lock is held at this call, so the lookups made through *this can take the table locks
  // themselves.
  co_return co_await resolve_by_version(*this, std::move(requirements), true);
}

MeshTask<ProviderSelections> InMemoryRegistry::select_provider(tarn::TarnManifest manifest) {
  co_return co_await resolve_for_manifest(*this, std::move(manifest.requires_section.services));
}

MeshTask<ProviderSelections> InMemoryRegistry::find_provider(std::vector<ServiceRequirement> requirements) {
  co_return co_await resolve_with_fallback(*this, std::move(requirements));
}

Task<void> InMemoryRegistry::resolve_dependencies(ModuleId module_id) {
  // Held to the end: the search identifies modules by the addresses of their keys in this table,
  // which stay valid only while no writer can erase entries.
  auto caps = co_await capabilities_.read();
  const CapabilityMap& table = *caps;
  auto start = table.find(module_id);
  if (start == table.end()) {
    co_return fail(CoreError::configuration(fmt::format("Module {} is not registered", module_id.to_string())));
  }
  for (const auto& wanted : start->second.requires_) {
    // The scan includes the module itself, so it may satisfy its own requirement.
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
  // visited holds every module ever entered, path only those on the current chain. If A needs B
  // and C, and both need D, the second arrival at D finds it visited but not on the path, so this
  // is no cycle.
  std::unordered_set<const ModuleId*> path;
  auto has_cycle = [&](auto& self, const ModuleId* m) -> bool {
    visited.insert(m);
    path.insert(m);
    auto entry = table.find(*m);
    if (entry != table.end()) {
      for (const auto& wanted : entry->second.requires_) {
        // Every provider of a required service is followed, not one chosen provider, so a loop
        // through any of them counts.
        for (const auto& [pid, pcaps] : table) {
          if (&pid == m || !provides_match(pcaps.provides, wanted)) continue;
          // If A requires a service of B and B requires one of A, the search reaches A again while
          // it is on the path and reports a cycle. A loop further down, such as B to C to B, is
          // also reported under the starting module's name.
          if (&pid == &start->first || path.contains(&pid)) return true;
          if (visited.contains(&pid)) continue;
          if (self(self, &pid)) return true;
        }
      }
    }
    // Leaving the chain keeps a later sibling branch from mistaking this module for an ancestor.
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
