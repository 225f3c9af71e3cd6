#pragma once
// Which programs run from under a directory: the module processes of every host a test
// started there, any a killed host left behind included.
#include <filesystem>
#include <map>
#include <string>

#include "support/read_text.hpp"

namespace kyr::test {

// Program file name to the number of live (not zombie) processes running it.
inline std::map<std::string, int> programs_running_under(const std::filesystem::path& dir) {
  std::map<std::string, int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
    const auto cmdline = read_text(entry.path() / "cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (program.starts_with(dir.native() + "/")) ++found[std::filesystem::path(program).filename().string()];
  }
  return found;
}

}  // namespace kyr::test
