#pragma once
// Where each field of a declared struct type lives in a Cap'n Proto struct: the same
// placement the schema compiler gives fields numbered by their ordinals (a new word
// is opened only when no hole of the wanted size is left). Both directions of the
// bridge take their layout from here, so what one writes the other reads.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/tarn/type_definition.hpp"

namespace kyr::core::bridge {

enum class Section : std::uint8_t { Data = 0, Pointer = 1 };

struct FieldSlot {
  Section section = Section::Data;
  std::uint8_t is_bool = 0;
  std::uint8_t bit = 0;  // booleans only: the bit within the byte at `offset`
  // Data: byte offset from the start of the data section. Pointer: pointer index.
  std::uint64_t offset = 0;

  friend bool operator==(const FieldSlot&, const FieldSlot&) = default;
};

struct StructLayout {
  std::map<std::string, FieldSlot> slots;  // one per field of the struct
  std::uint64_t data_words = 0;
  std::uint64_t pointer_count = 0;
};

// Size class of a field in the data section; Pointer for everything else.
enum class SlotWidth : std::uint8_t { Bit, Byte, Two, Four, Eight, Pointer };

// One leading "?" dropped: an optional field is laid out like its type.
[[nodiscard]] inline std::string_view strip_optional(std::string_view type) {
  if (!type.empty() && type.front() == '?') type.remove_prefix(1);
  return type;
}

// The place a type text takes (without its "?"). An enum name is two bytes; names
// of other types, lists, texts and undefined names are pointers.
[[nodiscard]] SlotWidth slot_width(std::string_view type, const tarn::TypeDefinitions& types);

// One field with its place, for callers that walk the fields in ordinal order.
struct PlacedField {
  const std::string* name;
  const tarn::FieldDefinition* definition;
  SlotWidth width;
  FieldSlot slot;
};

struct PlacedFields {
  std::vector<PlacedField> fields;  // ascending ordinal, so pointers in index order
  std::uint64_t data_words = 0;
  std::uint64_t pointer_count = 0;
};

// The layout as a list in ordinal order; `compute_struct_layout` is this keyed by name.
[[nodiscard]] PlacedFields place_fields(const tarn::FieldMap& fields, const tarn::TypeDefinitions& types);

// Never fails: every field gets a slot. Fields are placed in ascending ordinal order
// whatever the order of the map.
[[nodiscard]] StructLayout compute_struct_layout(const tarn::FieldMap& fields, const tarn::TypeDefinitions& types);

}  // namespace kyr::core::bridge
