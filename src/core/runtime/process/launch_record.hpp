#pragma once
// What starting a module's process again needs, kept per loaded module.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/async/sharded_map.hpp"
#include "core/runtime/process/sandbox_settings.hpp"
#include "core/tarn/manifest.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::process {

struct ModuleLaunchRecord {
  std::string artifact_path;
  std::shared_ptr<const tarn::TarnManifest> manifest;
  // The program the child runs, and the script it is given in the interpreter form.
  std::string executable;
  std::optional<std::string> script_path;
  // The loader's unpacked bundle, held while the module is loaded: a restart execs the
  // artefact again. Null for a bare path or a development directory.
  std::shared_ptr<void> files;
  // The directory the child may read; empty: the artefact's own directory.
  std::filesystem::path root;
  // As at the first start: a restart runs under the same user and limits.
  ModuleSandboxSettings sandbox_settings;
};

using LaunchRecords = ShardedMap<ModuleId, ModuleLaunchRecord>;

}  // namespace kyr::core::process
