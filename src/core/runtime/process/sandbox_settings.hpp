#pragma once
// The host's settings for confining process modules beyond their Landlock rules.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/runtime/process/module_output_limiter.hpp"
#include "core/runtime/process/process_tree.hpp"

namespace kyr::core::process {

inline constexpr std::string_view kDefaultProcessModuleUser = "nobody";
inline constexpr std::uint32_t kDefaultProcessModuleMaxPids = 256;

struct ModuleSandboxSettings {
  // The user a module runs as when the host runs as root, so it can neither signal the
  // host nor open the host's private files and sockets.
  std::string user{kDefaultProcessModuleUser};
  // Processes (threads included) one module may have at once; 0: no limit.
  std::uint32_t max_pids = kDefaultProcessModuleMaxPids;
  TreeContainment containment = TreeContainment::Automatic;
  // How much of its standard output and error the host logs per second.
  ModuleOutputLimits output;
  // Marks the names of the modules' IPC socket directories and cgroups as this host's,
  // so that its next start finds what a crash left of them; empty: unmarked.
  std::string owner;
  // The host's data directory and the folder of the modules' own folders, which no
  // manifest sandbox path may contain or reach into (but for the module's scratch).
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> modules_dir;
};

}  // namespace kyr::core::process
