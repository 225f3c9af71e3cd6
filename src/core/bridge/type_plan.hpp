#pragma once
// What both directions of the bridge need to know about a struct's fields, worked out
// once per struct type and conversion rather than once per value: the slot of each
// field and what its type text means (a primitive, an enum, a text, a list of what,
// another declared type, or nothing known). Plans point into the type definitions,
// which must outlive the cache; a cache serves one conversion.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/bridge/struct_layout.hpp"
#include "core/tarn/type_definition.hpp"

namespace kyr::core::bridge {

// A type text's meaning. Data kinds first; Text onwards live behind a pointer.
enum class ValueKind : std::uint8_t {
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Enum,
  Text,
  Data,
  List,
  Struct,
  Union,
  JsonText,  // an undefined name: the value travels as its JSON text
};

struct FieldPlan {
  const std::string* name;
  std::string_view type;  // without the "?"
  ValueKind kind;
  FieldSlot slot;
  // The declared type of that name, if any (the enum of an Enum field; a struct or
  // union that a struct pointer is read as).
  const tarn::TypeDefinition* definition;
  // List fields: the text between the brackets and its meaning (JsonText for enums,
  // unions, undefined names and nested lists); Text for other fields.
  std::string_view element;
  ValueKind element_kind;
  const tarn::TypeDefinition* element_definition;
  // How a byte list in this field reads: by the element name, or by the field's own
  // type text when it is no list.
  ValueKind byte_list_kind;
};

struct StructPlan {
  std::vector<FieldPlan> fields;  // ascending ordinal: pointers in index order
  std::uint64_t data_words = 0;
  std::uint64_t pointer_count = 0;
};

[[nodiscard]] bool is_list_type(std::string_view type);

class PlanCache {
 public:
  explicit PlanCache(const tarn::TypeDefinitions& types) : types_(types) {}

  [[nodiscard]] const tarn::TypeDefinitions& types() const { return types_; }
  [[nodiscard]] const tarn::TypeDefinition* find(std::string_view name) const;
  [[nodiscard]] const StructPlan& plan(const tarn::FieldMap& fields);

 private:
  const tarn::TypeDefinitions& types_;
  std::unordered_map<const tarn::FieldMap*, std::unique_ptr<StructPlan>> plans_;
};

}  // namespace kyr::core::bridge
