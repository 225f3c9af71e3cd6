#pragma once
// Runs `promtool check metrics` (Debian package prometheus) over an exposition text.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/common/files.hpp"

namespace kyr::test {

inline constexpr const char* kPromtool = "/usr/bin/promtool";

inline bool promtool_installed() { return ::access(kPromtool, X_OK) == 0; }

struct PromtoolResult {
  int status = -1;     // promtool's exit status; -1 when it could not be run
  std::string output;  // its standard output and error
};

inline PromtoolResult promtool_check_metrics(const std::string& exposition) {
  PromtoolResult result;
  auto dir = core::TempDir::create("kyr-promtool-");
  if (!dir) return result;
  const auto input = dir->path() / "metrics.txt";
  std::ofstream(input, std::ios::binary) << exposition;
  const auto command = std::string(kPromtool) + " check metrics < '" + input.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

}  // namespace kyr::test
