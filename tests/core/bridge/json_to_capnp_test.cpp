#include "core/bridge/json_to_capnp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_types.hpp"

namespace kyr::core::bridge {
namespace {

using kyr::test::bridge::types_from_json;
using kyr::test::bridge::words_of;

class JsonToCapnp : public ::testing::Test {
 protected:
  tarn::TypeDefinitions types_ = types_from_json(kyr::test::bridge::kBridgeTypes);

  std::string encode(const std::string& type, const std::string& json_text) {
    auto r = json_to_capnp(nlohmann::json::parse(json_text), types_.at(type), types_);
    if (!r) return "error " + r.error().to_string();
    return words_of(*r);
  }
};

TEST_F(JsonToCapnp, GoldenMessages) {
  struct Case {
    const char* type;
    const char* json;
    const char* words;
  };
  const std::vector<Case> cases = {
      {"Worked", R"({"a": true, "b": 7, "c": "hi", "d": 200, "e": true, "f": -1})",
       "0000000500000000 0001000200000000 000000070000c803 ffffffffffffffff 0000001a00000001 0000000000006968"},
      // Null and absent members keep zero; undeclared members are ignored.
      {"Worked", R"({"a": null, "zz": 5})", "0000000400000000 0001000200000000 0000000000000000 0000000000000000 0000000000000000"},
      // Variant chosen ignoring case; wrapper: ordinal word, then pointer 0 to the variant.
      {"Shape", R"({"type": "SQUARE", "side": 3, "label": "x"})",
       "0000000600000000 0001000100000000 0000000000000001 0001000100000000 0000000000000003 0000001200000001 "
       "0000000000000078"},
      // A variant without fields: an empty struct at offset 0 is the zero word.
      {"Shape", R"({"type": "dot"})", "0000000300000000 0001000100000000 0000000000000002 0000000000000000"},
      // Struct list: tag, bodies, then each element's objects, pointers moved past the bodies.
      {"Holder", R"({"items": [{"name": "a", "n": 1}, {"name": "bc", "n": 2}]})",
       "0000000900000000 0001000000000000 0000003700000001 0001000100000008 0000000000000001 0000001200000009 "
       "0000000000000002 0000001a00000005 0000000000000061 0000000000006362"},
      // Empty structs: in a list element an offset of 0 on its own stays the zero word.
      {"Pairs", R"({"items": [{"e": {}}, {"e": {}}]})",
       "0000000500000000 0001000000000000 0000001700000001 0001000000000008 0000000000000000 0000000000000000"},
      {"Two", R"({"a": {}, "b": {}})", "0000000300000000 0002000000000000 0000000000000004 0000000000000000"},
      {"Pairs", R"({"items": []})", "0000000300000000 0001000000000000 0000000700000001 0001000000000000"},
      // Nine bits in one padded word; one empty text; an enum list travels as JSON text.
      {"Lists", R"({"bits": [true, false, false, false, false, false, false, false, true], "names": [""],
                    "colors": ["red"]})",
       "0000000800000000 0003000000000000 0000004900000009 0000000e00000009 000000420000000d 0000000000000101 "
       "0000000a00000001 0000000000000000 005d22646572225b"},
      {"E", "{}", "0000000100000000 0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encode(c.type, c.json), c.words);
  }
}

TEST_F(JsonToCapnp, ValuesWrittenAsTheTypeSays) {
  // int8 takes the low bits with no range check; data from an array of bytes; an
  // undefined type carries the member's compact JSON text.
  // All: 3 data words (i8 at byte 1, f32 at byte 4), 11 pointers (t is pointer 0).
  EXPECT_EQ(encode("All", R"({"i8": 300})").substr(0, 50), "0000000f00000000 000b000300000000 0000000000002c00");
  EXPECT_NE(encode("All", R"({"d": [0, 255]})").find("000000000000ff00"), std::string::npos);
  EXPECT_NE(encode("All", R"({"any": "q"})").find("0000000000227122"), std::string::npos);  // "q" plus zero
  EXPECT_NE(encode("All", R"({"t": ""})").find("0000000a00000029"), std::string::npos);
  // float32 accepts an integer.
  EXPECT_EQ(encode("All", R"({"f32": 1})").substr(17, 33), "000b000300000000 3f80000000000000");
}

TEST_F(JsonToCapnp, ErrorsTable) {
  struct Case {
    const char* type;
    const char* json;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"Color", "{}", "Cannot convert JSON to Cap'n Proto for enum types directly"},
      {"All", "[]", "Expected JSON object"},
      {"Shape", "[]", "Expected JSON object for union type"},
      {"Shape", "{}", "Union JSON must contain a \"type\" field with the variant name"},
      {"Shape", R"({"type": 1})", "Union JSON must contain a \"type\" field with the variant name"},
      {"Shape", R"({"type": "hexagon"})", "Unknown union variant 'hexagon'. Valid variants: circle, dot, square"},
      {"Shape", R"({"type": "circl"})", "Unknown union variant 'circl'. Valid variants: circle, dot, square"},
      {"All", R"({"b": 1})", "Expected boolean value"},
      {"All", R"({"i8": 1.0})", "Expected integer value"},
      {"All", R"({"i8": "1"})", "Expected integer value"},
      {"All", R"({"i8": 9223372036854775808})", "Expected integer value"},
      {"All", R"({"u16": -1})", "Expected integer value"},
      {"All", R"({"u64": -1})", "Expected integer value"},
      {"All", R"({"f32": "x"})", "Expected float value"},
      {"All", R"({"col": 3})", "Expected string value for enum field 'Color', got Number(3)"},
      {"All", R"({"col": [1.5, null, {"a": true}, "q\"", 1e300]})",
       "Expected string value for enum field 'Color', got Array [Number(1.5), Null, Object {\"a\": Bool(true)}, "
       "String(\"q\\\"\"), Number(1e300)]"},
      {"All", R"({"col": "blue"})", "Unknown variant 'blue' for enum type 'Color'"},
      {"All", R"({"t": 5})", "Expected string for text field"},
      {"All", R"({"d": "AAE"})", "Invalid base64: Invalid padding"},
      {"All", R"({"d": "A*=="})", "Invalid base64: Invalid symbol 42, offset 1."},
      {"All", R"({"d": [0, 256]})", "Expected byte value"},
      {"All", R"({"d": 5})", "Expected string or array for data field"},
      {"All", R"({"l": {}})", "Expected JSON array for list field"},
      {"All", R"({"inner": 5})", "Expected JSON object for nested struct type 'Inner'"},
      {"All", R"({"sh": 5})", "Expected JSON object for union field"},
      {"All", R"({"sh": {"type": "x"}})", "Unknown union variant 'x'"},
      {"All", R"({"bl": [1]})", "Expected boolean in list"},
      {"All", R"({"l": [1.5]})", "Expected integer in list"},
      {"All", R"({"fl": ["a"]})", "Expected float in list"},
      {"All", R"({"tl": [null]})", "Expected string in text list"},
      {"All", R"({"dl": ["A"]})", "Invalid base64 in list: Invalid input length: 1"},
      {"All", R"({"dl": [[300]]})", "Expected byte value in data list"},
      {"All", R"({"dl": [5]})", "Expected string or array for data list element"},
      {"All", R"({"sl": [null]})", "Expected JSON object in struct list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encode(c.type, c.json), std::string("error Configuration error: ") + c.error);
  }
}

// Inputs the conversion must turn down or write safely rather than crash or overflow.
TEST_F(JsonToCapnp, OutOfRangeInputs) {
  // Past the largest single-precision value: infinity, and just past it (below the
  // halfway point) the largest value itself, as nearest rounding gives.
  EXPECT_EQ(encode("All", R"({"f32": 1e300})").substr(34, 16), "7f80000000000000");
  EXPECT_EQ(encode("All", R"({"f32": -1e300})").substr(34, 16), "ff80000000000000");
  EXPECT_EQ(encode("All", R"({"f32": 3.4028235e38})").substr(34, 16), "7f7fffff00000000");

  // A caller's value holding a string that is not UTF-8, in a field of an undefined
  // type, is written with U+FFFD instead of throwing out of the conversion.
  nlohmann::json value = {{"any", std::string("a\xff")}};
  auto bytes = json_to_capnp(value, types_.at("All"), types_);
  ASSERT_TRUE(bytes.has_value());
  const std::string text(bytes->begin(), bytes->end());
  EXPECT_NE(text.find("\"a\xef\xbf\xbd\""), std::string::npos);

  // A struct needing more than 65535 data words cannot be pointed to.
  tarn::TypeDefinition::Struct huge;
  for (int i = 0; i < 65536; ++i) huge.fields.emplace("f" + std::to_string(i), tarn::FieldDefinition{"int64", {}, static_cast<std::uint32_t>(i)});
  types_.emplace("Huge", huge);
  types_.emplace("HasHuge", types_from_json(R"({"HasHuge": {"h": "Huge@0"}})").at("HasHuge"));
  const std::string too_big = "error Configuration error: Struct type has more than 65535 data words or pointers";
  EXPECT_EQ(encode("Huge", "{}"), too_big);
  EXPECT_EQ(encode("HasHuge", R"({"h": {}})"), too_big);
}

TEST_F(JsonToCapnp, DepthLimitCountsStructsAndListElements) {
  auto nest = [](int levels, const char* wrap_open, const char* wrap_close) {
    std::string s = "{}";
    for (int i = 0; i < levels; ++i) s = std::string(wrap_open) + s + wrap_close;
    return s;
  };
  const std::string depth_error =
      "error Configuration error: Nested struct encoding exceeded maximum recursion depth of 32";
  EXPECT_NE(encode("Nest", nest(32, R"({"child": )", "}")).substr(0, 5), "error");
  EXPECT_EQ(encode("Nest", nest(33, R"({"child": )", "}")), depth_error);
  EXPECT_NE(encode("Kids", nest(32, R"({"kids": [)", "]}")).substr(0, 5), "error");
  EXPECT_EQ(encode("Kids", nest(33, R"({"kids": [)", "]}")), depth_error);
}

}  // namespace
}  // namespace kyr::core::bridge
