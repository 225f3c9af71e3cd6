#pragma once
// Whole-text golden files: a printed form compared with the file that holds it.
// KYR_UPDATE_GOLDEN=1 rewrites the files from the current output instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/read_text.hpp"

namespace kyr::test {

// Compares, or rewrites when asked to.
inline void expect_golden(const std::filesystem::path& expected, const std::string& actual) {
  if (const char* update = std::getenv("KYR_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(expected, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(expected)) << expected << " is missing; KYR_UPDATE_GOLDEN=1 writes it";
  EXPECT_EQ(read_text(expected), actual) << "differs from " << expected;
}

}  // namespace kyr::test
