#pragma once
// What starting a module's process again needs, kept per loaded module.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/async/sharded_map.hpp"
#include "core/tarn/manifest.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::process {

struct ModuleLaunchRecord {
  std::string artifact_path;
  std::shared_ptr<const tarn::TarnManifest> manifest;
  // The program the child runs, and the script it is given in the interpreter form.
  std::string executable;
  std::optional<std::string> script_path;
};

using LaunchRecords = ShardedMap<ModuleId, ModuleLaunchRecord>;

}  // namespace kyr::core::process
