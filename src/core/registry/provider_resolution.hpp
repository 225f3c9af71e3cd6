#pragma once
// The three resolvers of required services shared by the registries
// (`find_providers_by_version`, `select_provider`, `find_provider`). They differ in
// which requirement fields they honour and in their error kinds and texts; each walks
// its requirements in order and ends at the first error. Also the owner lookup of a
// dynamic endpoint target, alike in both registries.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/registry/module_registry.hpp"

namespace kyr::core::registry {

// What the resolvers read from a registry. The registry outlives the resolver call.
class ProviderLookup {
 public:
  virtual ~ProviderLookup() = default;
  // Providers of the pattern whose version parses (and satisfies `requirement`),
  // highest version first.
  virtual Task<std::vector<ModuleId>> provider_versions(std::string pattern,
                                                        std::optional<semver::VersionReq> requirement) = 0;
  // The provider's version text as registered; none when it is no longer registered.
  virtual boost::asio::awaitable<std::optional<std::string>> provider_version_text(ModuleId provider) = 0;
};

// Version constraints, no fallback; an optional requirement without a provider is
// skipped when `skip_optional`, an error otherwise.
MeshTask<ProviderSelections> resolve_by_version(ProviderLookup& lookup, std::vector<ServiceRequirement> requirements,
                                                bool skip_optional);
// A manifest's required services: optional ones may be missing; no fallback.
MeshTask<ProviderSelections> resolve_for_manifest(ProviderLookup& lookup, std::vector<ServiceRequirement> requirements);
// Optional ones may be missing; a fallback service (any version) when the primary has none.
MeshTask<ProviderSelections> resolve_with_fallback(ProviderLookup& lookup, std::vector<ServiceRequirement> requirements);

// The modules of `matching` (id, version text) whose version parses and satisfies
// `requirement`, highest version first (equal versions keep their order). A version that
// does not parse is skipped with a warning.
std::vector<ModuleId> newest_first(std::vector<std::pair<ModuleId, std::string>> matching,
                                   const std::optional<semver::VersionReq>& requirement);

// The owner of a live dynamic endpoint, as the one target of a request; "endpoint not
// found" when there is no endpoint registry, no such endpoint or it has expired.
Task<std::vector<ModuleId>> endpoint_owner(std::shared_ptr<endpoints::EndpointRegistry> endpoints,
                                           std::string endpoint_id);

}  // namespace kyr::core::registry
