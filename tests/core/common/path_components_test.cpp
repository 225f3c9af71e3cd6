#include "core/common/path_components.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyr::core {
namespace {

TEST(PathComponentsTest, SplitsAtEverySeparatorAndDropsEmptyAndDotParts) {
  using Parts = std::vector<std::string_view>;
  struct Case {
    std::string_view path;
    std::string_view separators;
    Parts parts;
  };
  const Case cases[] = {
      {"", "/", {}},
      {"/", "/", {}},
      {"a/b", "/", {"a", "b"}},
      {"//a/./b//", "/", {"a", "b"}},
      {"./../a/..", "/", {"..", "a", ".."}},
      {"a\\b/c", "/", {"a\\b", "c"}},
      {"a\\b/c", "/\\", {"a", "b", "c"}},
      {".a/a./...", "/", {".a", "a.", "..."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_components(c.path, c.separators), c.parts) << c.path;
  }
  const Parts parts = {"a", "..", "b"};
  EXPECT_EQ(join_components(parts), "a/../b");
  EXPECT_EQ(join_components({}), "");
}

}  // namespace
}  // namespace kyr::core
