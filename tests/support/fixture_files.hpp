#pragma once
// Text-in/text-out cases kept as files: each <dir>/<case><ext> against <case>.out.
// With KYR_UPDATE_FIXTURES set the .out files are written instead (review them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::test {

// Runs `outcome` on every case file and compares its text with the expected one;
// returns how many case files there were.
inline std::size_t check_fixture_files(const std::filesystem::path& dir, std::string_view ext,
                                       const std::function<std::string(const std::filesystem::path&)>& outcome) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ext) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  const bool update = std::getenv("KYR_UPDATE_FIXTURES") != nullptr;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().native());
    const std::string got = outcome(file);
    auto expected_path = file;
    expected_path.replace_extension(".out");
    if (update) {
      std::ofstream(expected_path, std::ios::binary) << got;
      continue;
    }
    std::ifstream in(expected_path, std::ios::binary);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(got, expected.str());
  }
  return files.size();
}

}  // namespace kyr::test
