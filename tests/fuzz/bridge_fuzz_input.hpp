#pragma once
// The input of the bridge's fuzz targets: a type set as a manifest's JSON `types`
// section, a zero byte, then one byte choosing the type (by index among the names in
// byte order) and the payload. Without a zero byte, or when the section does not read,
// a fixed set with every kind of field is used and the whole input is the choice and
// payload.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/record/json_text.hpp"
#include "core/tarn/type_reader.hpp"

namespace kyr::fuzz {

inline constexpr const char* kDefaultTypes = R"({
  "Color": {"_type": "enum", "values": ["red", "green", "blue@7"]},
  "Shape": {"_type": "union", "variants": {
      "circle": {"ordinal": 0, "r": {"type": "float64", "ordinal": 0}},
      "square": {"ordinal": 1, "side": {"type": "int32", "ordinal": 0}, "type": {"type": "text", "ordinal": 1}},
      "dot": {"ordinal": 2}}},
  "Inner": {"v": "int32@0", "n": "Inner@1", "t": "text@2"},
  "E": {},
  "All": {"b": "bool@0", "i8": "int8@1", "u16": "uint16@2", "f32": "float32@3", "col": "?Color@4", "t": "text@5",
          "d": "data@6", "l": "[int32]@7", "inner": "Inner@8", "sh": "Shape@9", "bl": "[bool]@10",
          "fl": "[float64]@11", "tl": "[text]@12", "dl": "[data]@13", "sl": "[Inner]@14", "u64": "uint64@15",
          "any": "Nowhere@16", "el": "[E]@17", "cl": "[Color]@18", "i16": "[int16]@19", "u8": "[uint8]@20",
          "ts": "timestamp@21", "f": "float64@22", "shl": "[Shape]@23", "ll": "[[int8]]@24", "b2": "boolean@25"}
})";

struct BridgeInput {
  core::tarn::TypeDefinitions types;
  std::string type_name;
  std::string_view payload;
};

inline core::tarn::TypeDefinitions read_types(std::string_view text) {
  core::tarn::TypeDefinitions types;
  auto st = core::record::read_json_text(
      text, [&](core::record::Deserializer& d) { return core::tarn::read_type_definitions_json(d, types); });
  if (!st) types.clear();
  return types;
}

// Empty type name when the set has no struct or union.
inline BridgeInput split_input(const std::uint8_t* data, std::size_t size) {
  static const core::tarn::TypeDefinitions kDefaults = read_types(kDefaultTypes);
  std::string_view all(reinterpret_cast<const char*>(data), size);
  BridgeInput in;
  if (auto zero = all.find('\0'); zero != std::string_view::npos) {
    in.types = read_types(all.substr(0, zero));
    all.remove_prefix(zero + 1);
  }
  if (in.types.empty()) in.types = kDefaults;
  std::vector<std::string> names;
  for (const auto& [name, def] : in.types) {
    if (def.kind() != core::tarn::TypeDefinition::Kind::Enum) names.push_back(name);
  }
  if (names.empty()) return in;
  std::sort(names.begin(), names.end());
  const std::size_t pick = all.empty() ? 0 : static_cast<unsigned char>(all.front());
  if (!all.empty()) all.remove_prefix(1);
  in.type_name = names[pick % names.size()];
  in.payload = all;
  return in;
}

}  // namespace kyr::fuzz
