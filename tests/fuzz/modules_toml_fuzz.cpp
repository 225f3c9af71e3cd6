// libFuzzer target for the modules.toml reader. Besides "no crash, no sanitizer report"
// it checks what the deployment relies on: an accepted file has version "1.0" and no two
// enabled entries with one text, resolution never yields a relative path with a ".."
// component, and every error renders with its documented prefix.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "host/deploy/deployment_manifest.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = kyr::host::DeploymentManifest::parse(text);
  if (!manifest) {
    const auto shown = manifest.error().to_string();
    require(shown.starts_with("Invalid manifest: "));
    return 0;
  }
  require(manifest->version == "1.0");
  std::set<std::string> enabled;
  for (const auto& declaration : manifest->modules) {
    if (declaration.enabled) require(enabled.insert(declaration.bundle).second);
  }
  const std::filesystem::path base("/data/modules");
  std::set<std::string> absolute;
  std::size_t expected = 0;
  for (const auto& declaration : manifest->modules) {
    if (!declaration.enabled) continue;
    if (declaration.bundle.starts_with('/')) {
      absolute.insert(declaration.bundle);
      ++expected;
      continue;
    }
    bool traversal = false;
    for (const auto& component : std::filesystem::path(declaration.bundle)) traversal = traversal || component == "..";
    if (!traversal) ++expected;
  }
  const auto paths = manifest->enabled_bundle_paths(base);
  require(paths.size() == expected);
  for (const auto& path : paths) {
    if (absolute.contains(path.native())) continue;
    for (const auto& component : path) require(component != "..");
  }
  return 0;
}
