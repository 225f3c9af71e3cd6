// Runs the public JSONTestSuite (test_parsing) against our JSON reader: every y_
// file must be accepted and every n_ file refused. The i_ files are those where
// the JSON standard leaves the choice to the reader; what we do with each is
// printed and recorded as a test property, and only a crash or a hang fails.
#include <gtest/gtest.h>

#include "support/read_text.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/formats/json/parse.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> suite_files(std::string_view prefix) {
  const fs::path dir = fs::path(KYR_SOURCE_DIR) / "tests" / "data" / "json-test-suite" / "test_parsing";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

using kyr::test::read_text;

TEST(JsonTestSuite, AcceptsEveryYFile) {
  const auto files = suite_files("y_");
  ASSERT_GT(files.size(), 90u);
  for (const auto& path : files) {
    auto value = kyr::core::json::parse(read_text(path));
    EXPECT_TRUE(value.has_value()) << path.filename() << ": " << value.error().to_string();
  }
}

TEST(JsonTestSuite, RefusesEveryNFile) {
  const auto files = suite_files("n_");
  ASSERT_GT(files.size(), 150u);
  for (const auto& path : files) {
    auto value = kyr::core::json::parse(read_text(path));
    EXPECT_FALSE(value.has_value()) << path.filename() << " was accepted";
  }
}

TEST(JsonTestSuite, DecidesEveryIFile) {
  const auto files = suite_files("i_");
  ASSERT_GT(files.size(), 20u);
  for (const auto& path : files) {
    auto value = kyr::core::json::parse(read_text(path));
    const std::string outcome = value ? "accepted" : "refused: " + value.error().to_string();
    std::cout << path.filename().string() << ": " << outcome << "\n";
    ::testing::Test::RecordProperty(path.filename().string(), outcome);
  }
}

}  // namespace
