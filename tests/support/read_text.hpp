#pragma once
// The whole content of a test's data file; empty when it cannot be read, so that the
// comparison that follows fails with the file's name in view.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kyr::test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kyr::test
