#include "core/registry/provider_resolution.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log/log.hpp"
#include "core/mesh/registry/registry_state.hpp"

namespace kyr::core::registry {

namespace {

using mesh::registry::MeshRegistryError;
// The registries have logged under this target since before the lists were shared.
constexpr std::string_view kResolutionLog = mesh::registry::kDistributedLogTarget;
using mesh::registry::MeshResult;

std::string unmet_text(const std::string& service, const std::optional<semver::VersionReq>& req) {
  if (!req) return fmt::format("No provider found for required service '{}'", service);
  return fmt::format("No provider found for required service '{}' matching version constraint '{}'", service,
                     req->to_string());
}

// A requirement's version constraint, absent when it names none; a text that is no
// constraint gives the message each resolver wraps in its own error kind.
ResultOf<std::optional<semver::VersionReq>, std::string> parse_constraint(const ServiceRequirement& req) {
  if (!req.version) return std::optional<semver::VersionReq>{};
  auto parsed = semver::VersionReq::parse(*req.version);
  if (!parsed) {
    return fail(fmt::format("Invalid version constraint '{}' for service '{}': {}", *req.version, req.service,
                            parsed.error().to_string()));
  }
  return std::optional<semver::VersionReq>(std::move(*parsed));
}

// Records the provider under `key` with its parsed version.
MeshTask<void> record_provider(ProviderLookup& lookup, ProviderSelections& out, const std::string& key,
                               const ModuleId& provider) {
  auto version_text = co_await lookup.provider_version_text(provider);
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
  co_return MeshResult<void>{};
}

}  // namespace

MeshTask<ProviderSelections> resolve_by_version(ProviderLookup& lookup, std::vector<ServiceRequirement> requirements,
                                                bool skip_optional) {
  ProviderSelections out;
  for (const auto& req : requirements) {
    auto constraint = parse_constraint(req);
    if (!constraint) co_return fail(MeshRegistryError::dependency_not_satisfied(std::move(constraint.error())));
    std::optional<semver::VersionReq> version = std::move(*constraint);
    auto providers = co_await lookup.provider_versions(req.service, version);
    if (!providers) {
      co_return fail(MeshRegistryError::dependency_not_satisfied(fmt::format(
          "Failed to find providers for service '{}': {}", req.service, providers.error().to_string())));
    }
    if (providers->empty()) {
      if (req.optional && skip_optional) continue;
      co_return fail(MeshRegistryError::dependency_not_satisfied(unmet_text(req.service, version)));
    }
    auto recorded = co_await record_provider(lookup, out, req.service, providers->front());
    if (!recorded) co_return fail(std::move(recorded.error()));
  }
  co_return out;
}

MeshTask<ProviderSelections> resolve_for_manifest(ProviderLookup& lookup, std::vector<ServiceRequirement> requirements) {
  ProviderSelections out;
  for (const auto& req : requirements) {
    auto constraint = parse_constraint(req);
    if (!constraint) co_return fail(MeshRegistryError::configuration(std::move(constraint.error())));
    std::optional<semver::VersionReq> version = std::move(*constraint);
    auto providers = co_await lookup.provider_versions(req.service, version);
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
    auto recorded = co_await record_provider(lookup, out, req.service, providers->front());
    if (!recorded) co_return fail(std::move(recorded.error()));
  }
  co_return out;
}

MeshTask<ProviderSelections> resolve_with_fallback(ProviderLookup& lookup, std::vector<ServiceRequirement> requirements) {
  ProviderSelections out;
  for (const auto& req : requirements) {
    auto constraint = parse_constraint(req);
    if (!constraint) co_return fail(MeshRegistryError::configuration(std::move(constraint.error())));
    std::optional<semver::VersionReq> version = std::move(*constraint);
    auto primary = co_await lookup.provider_versions(req.service, version);
    if (primary && !primary->empty()) {
      auto recorded = co_await record_provider(lookup, out, req.service, primary->front());
      if (!recorded) co_return fail(std::move(recorded.error()));
      continue;
    }
    if (!req.fallback) {
      if (req.optional) continue;
      co_return fail(MeshRegistryError::dependency_not_satisfied(unmet_text(req.service, version)));
    }
    // The version requirement belongs to the primary service, not to the fallback.
    std::optional<semver::VersionReq> any_version;
    auto fallback = co_await lookup.provider_versions(*req.fallback, any_version);
    if (fallback && !fallback->empty()) {
      auto recorded = co_await record_provider(lookup, out, req.service, fallback->front());
      if (!recorded) co_return fail(std::move(recorded.error()));
      continue;
    }
    if (req.optional) continue;
    co_return fail(MeshRegistryError::dependency_not_satisfied(fmt::format(
        "No provider found for required service '{}' (primary) or '{}' (fallback)", req.service, *req.fallback)));
  }
  co_return out;
}

Task<std::vector<ModuleId>> endpoint_owner(std::shared_ptr<endpoints::EndpointRegistry> endpoints,
                                           std::string endpoint_id) {
  if (!endpoints) co_return std::unexpected(CoreError::endpoint_not_found(endpoint_id));
  auto record = co_await endpoints->get(endpoint_id);
  // The endpoint registry already hides expired endpoints; the second check covers one
  // that expired between its lookup and ours.
  if (!record || record->is_expired(std::chrono::steady_clock::now())) {
    co_return std::unexpected(CoreError::endpoint_not_found(endpoint_id));
  }
  co_return std::vector<ModuleId>{std::move(record->owner)};
}

std::vector<ModuleId> newest_first(std::vector<std::pair<ModuleId, std::string>> matching,
                                   const std::optional<semver::VersionReq>& requirement) {
  std::vector<std::pair<semver::Version, ModuleId>> found;
  for (auto& [id, text] : matching) {
    auto version = semver::Version::parse(text);
    if (!version) {
      KYR_LOG_WARN(kResolutionLog, "Module has invalid semantic version, skipping",
                   {{"module_id", id.to_string()}, {"version", text}});
      continue;
    }
    if (requirement && !requirement->matches(*version)) continue;
    found.emplace_back(std::move(*version), std::move(id));
  }
  std::ranges::stable_sort(found, [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ModuleId> out;
  out.reserve(found.size());
  for (auto& [_, id] : found) out.push_back(std::move(id));
  return out;
}

}  // namespace kyr::core::registry
