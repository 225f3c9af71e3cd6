/*
 * Turns the TOML text of the deployment list into a checked DeploymentManifest and then into
 * bundle paths. load adds only the bounded read and the UTF-8 check, and leaves every rule about
 * the content to parse. Paths are resolved later by enabled_bundle_paths, so parsing succeeds
 * whether or not the bundles exist.
 */
#include "host/deploy/deployment_manifest.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "core/common/files.hpp"
#include "core/formats/record/readers.hpp"
#include "core/formats/record/toml_source.hpp"
#include "core/formats/toml/parser.hpp"
#include "core/formats/utf8.hpp"
#include "core/log/log.hpp"

namespace kyr::host {

namespace {

using core::record::Deserializer;
using core::record::field;
using core::record::Status;

// modules.toml lists bundles by path: a few kilobytes. A bound keeps a link to an
// endless file from filling memory.
constexpr std::uint64_t kMaxManifestFileBytes = 1 << 20;

Status read_declaration(Deserializer& d, ModuleDeclaration& out) {
  // `bundle` is the one field without a default. An entry that leaves out `enabled` counts as
  // enabled.
  return core::record::read_struct(d, {.name = "ModuleDeclaration"}, field("bundle", out.bundle),
                                   field("description", out.description).or_default(),
                                   field("enabled", out.enabled).or_value(true));
}

// The module list needs a reader of its own because its elements are structs; the first faulty
// entry ends the whole read with that entry's error.
Status read_manifest(Deserializer& d, DeploymentManifest& out) {
  auto read_modules = [](Deserializer& inner, std::vector<ModuleDeclaration>& modules) -> Status {
    modules.clear();
    return core::record::read_seq(inner, [&](Deserializer& element) -> Status {
      ModuleDeclaration declaration;
      if (auto st = read_declaration(element, declaration); !st) return st;
      modules.push_back(std::move(declaration));
      return {};
    });
  };
  return core::record::read_struct(d, {.name = "DeploymentManifest"}, field("version", out.version),
                                   field("prune_unmanifested", out.prune_unmanifested).or_value(false),
                                   field("modules", out.modules).or_default().read_with(read_modules));
}

}  // namespace

core::ResultOf<DeploymentManifest, DeploymentManifestError> DeploymentManifest::load(
    const std::filesystem::path& path) {
  KYR_LOG_DEBUG(kManifestLogTarget, fmt::format("Loading manifest from: {}", path.string()));
  auto text = core::read_file_bounded(path, kMaxManifestFileBytes, core::FollowLinks::Yes);
  if (!text) return core::fail(DeploymentManifestError::io(text.error().reason()));
  // Reported as Io, like a failed read, so that Invalid is left for faults in the content.
  if (!core::is_valid_utf8(*text)) {
    return core::fail(DeploymentManifestError::io("stream did not contain valid UTF-8"));
  }
  return parse(*text);
}

core::ResultOf<DeploymentManifest, DeploymentManifestError> DeploymentManifest::parse(std::string_view text) {
  auto document = core::toml::parse(text);
  if (!document) {
    return core::fail(
        DeploymentManifestError::invalid(fmt::format("Failed to parse TOML: {}", document.error().to_string())));
  }
  DeploymentManifest manifest;
  // The syntax was accepted above; this step finds missing fields and wrong types. The original
  // text is passed along with the error for the conversion to a TOML error.
  if (auto st = core::record::read_toml(*document, [&](Deserializer& d) { return read_manifest(d, manifest); });
      !st) {
    return core::fail(DeploymentManifestError::invalid(
        fmt::format("Failed to parse TOML: {}", core::record::to_toml_error(st.error(), text).to_string())));
  }
  // Compared as text, not as a number: "1" and "1.00" are both refused.
  if (manifest.version != "1.0") {
    return core::fail(DeploymentManifestError::invalid(
        fmt::format("Unsupported version '{}' (expected '1.0')", manifest.version)));
  }
  // The views point into the strings of manifest.modules, which must not be changed or moved while
  // the set is in use.
  std::unordered_set<std::string_view> seen;
  std::size_t enabled = 0;
  for (const auto& declaration : manifest.modules) {
    // Disabled entries are not compared, so a bundle may be listed once enabled and any number of
    // times disabled.
    if (!declaration.enabled) continue;
    ++enabled;
    // Only identical text counts as a duplicate: "a/echo" and "./a/echo" both pass, since no path
    // is resolved here.
    if (!seen.insert(declaration.bundle).second) {
      return core::fail(
          DeploymentManifestError::invalid(fmt::format("Duplicate enabled bundle: {}", declaration.bundle)));
    }
  }
  KYR_LOG_INFO(kManifestLogTarget,
               fmt::format("Manifest loaded: {} total modules, {} enabled", manifest.modules.size(), enabled));
  return manifest;
}

std::vector<std::filesystem::path> DeploymentManifest::enabled_bundle_paths(const std::filesystem::path& base) const {
  std::vector<std::filesystem::path> paths;
  for (const auto& declaration : modules) {
    if (!declaration.enabled) continue;
    const std::filesystem::path text(declaration.bundle);
    if (declaration.bundle.starts_with('/')) {
      KYR_LOG_DEBUG(kManifestLogTarget, fmt::format("Absolute path: {}", declaration.bundle));
      paths.push_back(text);
      continue;
    }
    bool traversal = false;
    for (const auto& component : text) {
      // Tested by component, so "a/../b" is caught while a name such as "a..b" is allowed.
      if (component == "..") traversal = true;
    }
    if (traversal) {
      KYR_LOG_WARN(kManifestLogTarget,
                   fmt::format("Path traversal blocked: '{}' contains '..' component - skipping", declaration.bundle));
      // Only this entry is left out; the remaining ones are still returned, so the result can be
      // shorter than the number of enabled modules.
      continue;
    }
    auto joined = base / text;
    KYR_LOG_DEBUG(kManifestLogTarget,
                  fmt::format("Resolved relative path: {} -> {}", declaration.bundle, joined.string()));
    // Moved only after the log line above has used the path.
    paths.push_back(std::move(joined));
  }
  return paths;
}

}  // namespace kyr::host
