#include "host/startup/module_user_reach.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/log/log.hpp"
#include "core/runtime/process/user_access.hpp"

namespace kyr::host {

namespace fs = std::filesystem;
namespace process = core::process;

namespace {
constexpr std::string_view kTarget = "kyr_host";
}  // namespace

void report_unreachable_module_paths(const HostConfig& config) {
  if (::geteuid() != 0 || config.process_module_user.empty()) return;
  auto user = process::find_module_user(config.process_module_user);
  if (!user) {
    KYR_LOG_ERROR(kTarget, fmt::format("Process modules cannot start: {}; set process_module_user to a user of this "
                                       "system",
                                       user.error()));
    return;
  }
  // The data directory, the modules' folders (scratch, modules named in modules.toml)
  // and the temporary directory bundles are unpacked into.
  const std::vector<fs::path> paths{config.data_dir, config.data_dir / "modules", config.tmp_dir};
  std::vector<process::AccessDenial> reported;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    auto denials = process::access_denials(path, process::kNeedExecute, *user);
    // What lies below an unreachable directory is out of reach for the same cause.
    const bool known = std::ranges::all_of(denials, [&](const auto& d) { return std::ranges::find(reported, d) != reported.end(); });
    if (denials.empty() || known) continue;
    KYR_LOG_ERROR(kTarget, process::unreachable_message(user->name, path, denials));
    reported.insert(reported.end(), denials.begin(), denials.end());
  }
}

}  // namespace kyr::host
