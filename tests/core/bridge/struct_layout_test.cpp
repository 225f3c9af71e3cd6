#include "core/bridge/struct_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge_types.hpp"

namespace kyr::core::bridge {
namespace {

using kyr::test::bridge::types_from_json;

// "name=bB.b" for a boolean at byte B bit b, "name=dB" for other data, "name=pI" for
// pointer I, in ordinal order, then "| Nw Mp".
std::string render_layout(const tarn::TypeDefinitions& types, const std::string& name) {
  const auto& fields = types.at(name).as_struct()->fields;
  const auto layout = compute_struct_layout(fields, types);
  const auto placed = place_fields(fields, types);
  std::string out;
  for (const auto& f : placed.fields) {
    const auto& slot = layout.slots.at(*f.name);
    EXPECT_EQ(slot, f.slot);
    if (!out.empty()) out += ' ';
    if (slot.section == Section::Pointer) {
      out += fmt::format("{}=p{}", *f.name, slot.offset);
    } else if (slot.is_bool != 0) {
      out += fmt::format("{}=b{}.{}", *f.name, slot.offset, slot.bit);
    } else {
      out += fmt::format("{}=d{}", *f.name, slot.offset);
    }
  }
  EXPECT_EQ(layout.slots.size(), fields.size());
  return out + fmt::format(" | {}w {}p", layout.data_words, layout.pointer_count);
}

TEST(StructLayout, Table) {
  const auto types = types_from_json(R"({
    "Worked": {"a": "bool@0", "b": "int32@1", "c": "text@2", "d": "uint8@3", "e": "bool@4", "f": "int64@5"},
    "Empty": {},
    "NineBools": {"b0": "bool@0", "b1": "bool@1", "b2": "bool@2", "b3": "boolean@3", "b4": "bool@4",
                  "b5": "bool@5", "b6": "bool@6", "b7": "bool@7", "b8": "bool@8"},
    "Small": {"w": "int16@0", "x": "int8@1", "y": "int8@2"},
    "Color": {"_type": "enum", "values": ["red", "green"]},
    "Shape": {"_type": "union", "variants": {"dot": {"ordinal": 0}}},
    "Enums": {"a": "Color@0", "b": "?Color@1", "c": "uint8@2"},
    "Pointers": {"t": "?text@0", "l": "[int32]@1", "s": "Empty@2", "u": "Shape@3", "x": "Nowhere@4",
                 "o": "?int32@5"},
    "ByOrdinal": {"a": "int64@3", "z": "int64@0", "m": "text@2", "b": "text@1"},
    "Refill": {"a": "uint8@0", "b": "float64@1", "c": "uint16@2", "d": "uint32@3", "e": "bool@4", "f": "uint8@5"},
    "Widths": {"a": "float32@0", "b": "timestamp@1", "c": "uint64@2", "d": "int32@3", "e": "uint16@4"}
  })");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Worked", "a=b0.0 b=d4 c=p0 d=d1 e=b0.1 f=d8 | 2w 1p"},
      {"Empty", " | 0w 0p"},
      {"NineBools", "b0=b0.0 b1=b0.1 b2=b0.2 b3=b0.3 b4=b0.4 b5=b0.5 b6=b0.6 b7=b0.7 b8=b1.0 | 1w 0p"},
      {"Small", "w=d0 x=d2 y=d3 | 1w 0p"},
      {"Enums", "a=d0 b=d2 c=d4 | 1w 0p"},
      {"Pointers", "t=p0 l=p1 s=p2 u=p3 x=p4 o=d0 | 1w 5p"},
      {"ByOrdinal", "z=d0 b=p0 m=p1 a=d8 | 2w 2p"},
      // Holes are reused smallest first; bit holes serve only booleans, so `f` opens word 2.
      {"Refill", "a=d0 b=d8 c=d2 d=d4 e=b1.0 f=d16 | 3w 0p"},
      {"Widths", "a=d0 b=d8 c=d16 d=d4 e=d24 | 4w 0p"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(render_layout(types, name), expected);
  }
}

}  // namespace
}  // namespace kyr::core::bridge
