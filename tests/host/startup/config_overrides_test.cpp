/*
 * Pins how override text turns into a map of keys to values: one object is accepted whatever its
 * values are, and other text gives an error string that is compared word for word, position
 * included.
 */
#include "host/startup/config_overrides.hpp"

#include <gtest/gtest.h>

namespace kyr::host {
namespace {

TEST(ModuleConfigOverrides, OneObjectOfAnyValues) {
  const auto parsed = parse_module_config_overrides(R"( {"port": 8080, "name": "x", "nested": {"b": [1, null], "a": true}, "port": 9090} )");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 3U);
  EXPECT_EQ(parsed->at("port"), 9090);  // a repeated key keeps its later value
  EXPECT_EQ(parsed->at("name"), "x");
  // The input has b before a and the dump has a first, so the expected text follows key order, not
  // input order.
  EXPECT_EQ(parsed->at("nested").dump(), R"({"a":true,"b":[1,null]})");
  ASSERT_TRUE(parse_module_config_overrides("{}"));
  EXPECT_TRUE(parse_module_config_overrides("{}")->empty());
}

TEST(ModuleConfigOverrides, AnythingElseFailsWithTheReadersText) {
  // Where a character is at fault, the column is its place counted from 1: in {"a":1} {} the
  // second opening brace is the ninth character, in {"a":01} the digit after the zero is the
  // seventh.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"\"x\"", "invalid type: string \"x\", expected a map at line 1 column 3"},
      {"{\"a\":1} {}", "trailing characters at line 1 column 9"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":01}", "invalid number at line 1 column 7"},
  };
  for (const auto& [text, error] : cases) {
    const auto parsed = parse_module_config_overrides(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

}  // namespace
}  // namespace kyr::host
