#pragma once
// modules.toml: the node-local list of modules the host deploys at start-up. The host
// only reads it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"
#include "host/deploy/deploy_errors.hpp"

namespace kyr::host {

inline constexpr std::string_view kManifestLogTarget = "kyr_host::manifest";
inline constexpr std::string_view kManifestFileName = "modules.toml";
inline constexpr std::string_view kModulesDirName = "modules";

struct ModuleDeclaration {
  std::string bundle;
  std::optional<std::string> description;
  bool enabled = true;
};

struct DeploymentManifest {
  std::string version;
  bool prune_unmanifested = false;
  std::vector<ModuleDeclaration> modules;

  // Reads and checks the file (blocking). Io for a read failure or text that is not
  // UTF-8; Invalid for a TOML fault, a version other than exactly "1.0", or two enabled
  // declarations with the same `bundle` text.
  static core::ResultOf<DeploymentManifest, DeploymentManifestError> load(const std::filesystem::path& path);
  // The same checks over text already read.
  static core::ResultOf<DeploymentManifest, DeploymentManifestError> parse(std::string_view text);

  // The enabled declarations' paths in file order: absolute texts unchanged, relative
  // ones joined to `base`; a relative text with a ".." component is dropped (warning).
  [[nodiscard]] std::vector<std::filesystem::path> enabled_bundle_paths(const std::filesystem::path& base) const;
};

}  // namespace kyr::host
