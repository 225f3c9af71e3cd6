// Runs the golden tables of the JSON reader and of the record layer: every
// `*.golden` file under tests/fixtures/json and tests/fixtures/record.
//
// Format (support/golden_table.hpp), one directive or case per line:
//   # comment
//   @form parse|text|value|toml   how the input is read (default parse)
//   @schema NAME                  the record read (record_test_schemas.cpp)
//   @wording json|general         the wording of found values (default json)
//   <<< INPUT                     escapes: \n \r \t \\ \xHH
//   >>> EXPECTED                  verbatim
// Results: "ok " + the value as compact JSON, or "error " + the error: for JSON text
// with " at line L column C"; for TOML "MESSAGE @L:C [keys]" (line and column of
// the error's span, key path joined by dots).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/formats/json/parse.hpp"
#include "core/formats/record/json_text.hpp"
#include "core/formats/record/json_value.hpp"
#include "core/formats/record/toml_source.hpp"
#include "core/formats/toml/parser.hpp"
#include "record_test_schemas.hpp"
#include "support/golden_table.hpp"
#include "support/located_error.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kyr::core;
using kyr::test::schemas::find_schema;
using kyr::test::schemas::SchemaFn;

using kyr::test::golden::Case;

std::string run_parse(const Case& c) {
  auto value = json::parse(c.input);
  if (!value) return "error " + value.error().to_string();
  return "ok " + value->dump();
}

std::string outcome(const std::expected<nlohmann::ordered_json, record::Error>& result) {
  if (!result) return "error " + result.error().to_string();
  return "ok " + result->dump();
}

std::string run_text(const Case& c, SchemaFn schema) {
  std::expected<nlohmann::ordered_json, record::Error> result;
  const record::TextOptions options{.wording = c.wording == "general" ? record::Wording::General
                                                                      : record::Wording::Json};
  auto st = record::read_json_text(
      c.input,
      [&](record::Deserializer& d) -> record::Status {
        result = schema(d);
        if (!result) return std::unexpected(result.error());
        return {};
      },
      options);
  if (!st) return "error " + st.error().to_string();
  return outcome(result);
}

std::string run_value(const Case& c, SchemaFn schema) {
  auto value = json::parse(c.input);
  if (!value) return "bad input: " + value.error().to_string();
  std::expected<nlohmann::ordered_json, record::Error> result;
  auto st = record::read_json_value(*value, [&](record::Deserializer& d) -> record::Status {
    result = schema(d);
    if (!result) return std::unexpected(result.error());
    return {};
  });
  if (!st) return "error " + st.error().to_string();
  return outcome(result);
}

std::string run_toml(const Case& c, SchemaFn schema) {
  auto document = toml::parse(c.input);
  if (!document) return "syntax " + document.error().message();
  std::expected<nlohmann::ordered_json, record::Error> result;
  auto st = record::read_toml(*document, [&](record::Deserializer& d) -> record::Status {
    result = schema(d);
    if (!result) return std::unexpected(result.error());
    return {};
  });
  if (st) return outcome(result);
  return kyr::test::located_error(c.input, st.error());
}

TEST(RecordGolden, EveryCaseGivesItsExpectedResult) {
  const auto cases = kyr::test::golden::load_cases({"json", "record"});
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line));
    std::string actual;
    if (c.form == "parse") {
      actual = run_parse(c);
    } else {
      const SchemaFn schema = find_schema(c.schema);
      ASSERT_NE(schema, nullptr) << "unknown schema " << c.schema;
      if (c.form == "text") {
        actual = run_text(c, schema);
      } else if (c.form == "value") {
        actual = run_value(c, schema);
      } else if (c.form == "toml") {
        actual = run_toml(c, schema);
      } else {
        FAIL() << "unknown form " << c.form;
      }
    }
    EXPECT_EQ(actual, c.expected) << "input: " << c.input;
  }
}

}  // namespace
