/*
 * Runs module id texts through the parser and compares the three parts, covering missing, empty
 * and surplus separators.
 */
#include <gtest/gtest.h>

#include "core/formats/uuid.hpp"
#include "core/types/parse_module_id.hpp"

namespace kyr::core {
namespace {

TEST(ParseModuleId, Table) {
  struct Case {
    const char* text;
    const char* name;
    const char* version;
    const char* instance;  // null: a fresh random UUID
  };
  // A missing version becomes 1.0.0, yet "@/" keeps its empty version and instance. With two
  // slashes, as in "1.2.0/a/b", nothing is split off: the whole tail is the version and the
  // instance is random.
  const Case cases[] = {
      {"billing@1.2.0/a1", "billing", "1.2.0", "a1"},
      {"billing@1.2.0", "billing", "1.2.0", nullptr},
      {"billing", "billing", "1.0.0", nullptr},
      {"billing@1.2.0/a/b", "billing", "1.2.0/a/b", nullptr},
      {"billing@1.2.0/a1@x/y", "billing", "1.2.0", "a1"},  // text after a second '@' is ignored
      {"@/", "", "", ""},
      {"", "", "1.0.0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ModuleId id = parse_module_id(c.text);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.version, c.version);
    if (c.instance != nullptr) {
      EXPECT_EQ(id.instance, c.instance);
    } else {
      // Must be fatal, since the next line dereferences the parse result.
      ASSERT_TRUE(Uuid::parse(id.instance).has_value()) << id.instance;
      EXPECT_EQ(id.instance, Uuid::parse(id.instance)->to_string());  // lower-case hyphenated
      EXPECT_NE(id.instance, parse_module_id(c.text).instance);
    }
  }
}

}  // namespace
}  // namespace kyr::core
