#pragma once
// Type sets for the bridge tests, written as a manifest's JSON `types` section, and a
// readable rendering of message bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/formats/record/json_text.hpp"
#include "core/tarn/type_reader.hpp"

namespace kyr::test::bridge {

// The type set most bridge tests convert with.
inline const char* const kBridgeTypes = R"({
  "Worked": {"a": "bool@0", "b": "int32@1", "c": "text@2", "d": "uint8@3", "e": "bool@4", "f": "int64@5"},
  "Color": {"_type": "enum", "values": ["red", "green"]},
  "Shape": {"_type": "union", "variants": {
      "circle": {"ordinal": 0, "r": {"type": "float64", "ordinal": 0}},
      "square": {"ordinal": 1, "side": {"type": "int32", "ordinal": 0}, "label": {"type": "text", "ordinal": 1}},
      "dot": {"ordinal": 2}}},
  "Item": {"name": "text@0", "n": "uint8@1"},
  "Holder": {"items": "[Item]@0"},
  "E": {},
  "Pair": {"e": "E@0"},
  "Pairs": {"items": "[Pair]@0"},
  "Two": {"a": "E@0", "b": "E@1"},
  "Lists": {"bits": "[bool]@0", "names": "[text]@1", "colors": "[Color]@2"},
  "Inner": {"v": "int32@0"},
  "Nest": {"child": "Nest@0", "v": "int32@1"},
  "Kids": {"kids": "[Kids]@0"},
  "All": {"b": "bool@0", "i8": "int8@1", "u16": "uint16@2", "f32": "float32@3", "col": "Color@4", "t": "text@5",
          "d": "data@6", "l": "[int32]@7", "inner": "Inner@8", "sh": "Shape@9", "bl": "[bool]@10",
          "fl": "[float64]@11", "tl": "[text]@12", "dl": "[data]@13", "sl": "[Inner]@14", "u64": "uint64@15",
          "any": "Nowhere@16"}
})";

inline core::tarn::TypeDefinitions types_from_json(std::string_view text) {
  core::tarn::TypeDefinitions types;
  auto st = core::record::read_json_text(
      text, [&](core::record::Deserializer& d) { return core::tarn::read_type_definitions_json(d, types); });
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().to_string());
  return types;
}

// Each 64-bit word as one hexadecimal number (the host reads the message's
// little-endian words directly), separated by spaces.
inline std::string words_of(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | bytes[i + b];
    if (!out.empty()) out += ' ';
    out += fmt::format("{:016x}", w);
  }
  if (bytes.size() % 8 != 0) out += " +" + std::to_string(bytes.size() % 8);
  return out;
}

// The inverse of words_of (whole words only).
inline std::vector<std::uint8_t> bytes_of_words(const std::vector<std::uint64_t>& words) {
  std::vector<std::uint8_t> out;
  for (auto w : words) {
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

}  // namespace kyr::test::bridge
