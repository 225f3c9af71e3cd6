#pragma once
// The host's settings for confining process modules beyond their Landlock rules.
#include <cstdint>
#include <string>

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
};

}  // namespace kyr::core::process
