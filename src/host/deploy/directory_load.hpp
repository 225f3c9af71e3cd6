#pragma once
// Loading a module straight from its directory (development mode): kyr.tarn at the
// root, the artifact under bin/. Unsigned code, so refused while signatures are required.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/config/schema.hpp"
#include "core/tarn/manifest.hpp"
#include "core/types/module_id.hpp"
#include "core/types/runtime_type.hpp"
#include "host/host_error.hpp"

namespace kyr::host {

class HostRuntime;

// What a directory load did: the id it registered (also when a later step failed, as
// nothing is undone) and its result.
struct DirectoryLoadOutcome {
  std::optional<core::ModuleId> registered;
  HostResult<core::ModuleId> result;
};

// Reads and checks kyr.tarn, registers the module with a fresh instance id, stores its
// configuration schema, loads it into its runtime as a development load and readies it.
boost::asio::awaitable<DirectoryLoadOutcome> load_directory_module(std::shared_ptr<HostRuntime> host,
                                                                   std::filesystem::path directory);
// The same, returning only the result.
boost::asio::awaitable<HostResult<core::ModuleId>> load_module_from_directory(std::shared_ptr<HostRuntime> host,
                                                                              std::filesystem::path directory);

// The runtime a directory module loads into: the manifest's first runtime target, native
// (with a warning) when it names none. `name` is the artifacts key it loads.
struct DirectoryRuntime {
  core::RuntimeType type;
  std::string_view name;
};
[[nodiscard]] DirectoryRuntime choose_directory_runtime(const core::tarn::TarnManifest& manifest);

// ModuleLoadError "Invalid artifact path: {}" / "Invalid asset path: {}" when a path the
// manifest names is absolute, has a ".." component or resolves (links followed) outside
// the directory. Blocking.
[[nodiscard]] HostResult<void> check_manifest_paths(const std::filesystem::path& directory,
                                                    const core::tarn::TarnManifest& manifest);

// The registry schema of the manifest's `config` table, types mapped to the validator's
// five names ("string", "u16", "u32", "bool", "object"; unknown ones warn and give "string").
[[nodiscard]] core::config::ConfigSchema build_directory_config_schema(
    const std::unordered_map<std::string, core::tarn::ConfigField>& fields);

}  // namespace kyr::host
