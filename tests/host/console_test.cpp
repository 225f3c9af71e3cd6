#include "host/console.hpp"

#include <gtest/gtest.h>

#include <string>

#include "written_text.hpp"

namespace kyr::host {
namespace {

using testing::written;

TEST(ConsoleTest, TextIsWrittenWholeWithControlCharactersEscaped) {
  EXPECT_EQ(written(std::string("before\0after\n\x1b[2J\ttab\n", 22)), "before\\u{0}after\n\\u{1b}[2J\\ttab\n");
  EXPECT_EQ(written(""), "");
}

TEST(ConsoleTest, WarningIsOneLineOnStandardError) {
  ::testing::internal::CaptureStderr();
  print_warning("two\nlines \x1b[31mred");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: two\\nlines \\u{1b}[31mred\n");
}

}  // namespace
}  // namespace kyr::host
