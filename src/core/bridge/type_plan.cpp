#include "core/bridge/type_plan.hpp"

#include <optional>

namespace kyr::core::bridge {

bool is_list_type(std::string_view type) { return type.size() >= 2 && type.front() == '[' && type.back() == ']'; }

const tarn::TypeDefinition* PlanCache::find(std::string_view name) const {
  auto it = types_.find(std::string(name));
  return it == types_.end() ? nullptr : &it->second;
}

namespace {

using Kind = tarn::TypeDefinition::Kind;

// Primitive names and the texts and bytes; nullopt for anything else.
std::optional<ValueKind> builtin_kind(std::string_view t) {
  static const std::unordered_map<std::string_view, ValueKind> kBuiltins = {
      {"bool", ValueKind::Bool},       {"boolean", ValueKind::Bool},     {"int8", ValueKind::Int8},
      {"int16", ValueKind::Int16},     {"int32", ValueKind::Int32},      {"int64", ValueKind::Int64},
      {"timestamp", ValueKind::Int64}, {"uint8", ValueKind::UInt8},      {"uint16", ValueKind::UInt16},
      {"uint32", ValueKind::UInt32},   {"uint64", ValueKind::UInt64},    {"float32", ValueKind::Float32},
      {"float64", ValueKind::Float64}, {"text", ValueKind::Text},        {"string", ValueKind::Text},
      {"uuid", ValueKind::Text},       {"data", ValueKind::Data},        {"bytes", ValueKind::Data},
  };
  auto it = kBuiltins.find(t);
  if (it == kBuiltins.end()) return std::nullopt;
  return it->second;
}

// A list's element type: primitives, texts, bytes and structs are lists; anything
// else (an enum, a union, an undefined name, a nested list, nothing) goes as text.
ValueKind element_kind_of(std::string_view element, const tarn::TypeDefinition* def) {
  if (auto k = builtin_kind(element)) return *k;
  if (def != nullptr && def->kind() == Kind::Struct) return ValueKind::Struct;
  return ValueKind::JsonText;
}

}  // namespace

const StructPlan& PlanCache::plan(const tarn::FieldMap& fields) {
  auto& slot = plans_[&fields];
  if (slot) return *slot;
  auto placed = place_fields(fields, types_);
  auto out = std::make_unique<StructPlan>();
  out->data_words = placed.data_words;
  out->pointer_count = placed.pointer_count;
  out->fields.reserve(placed.fields.size());
  for (const auto& p : placed.fields) {
    FieldPlan f{};
    f.name = p.name;
    f.type = strip_optional(p.definition->type);
    f.slot = p.slot;
    f.definition = find(f.type);
    f.element_kind = ValueKind::Text;
    if (p.width != SlotWidth::Pointer) {
      // The layout made it data, so it is a primitive or an enum.
      f.kind = builtin_kind(f.type).value_or(ValueKind::Enum);
    } else if (auto k = builtin_kind(f.type)) {
      f.kind = *k;  // text or bytes
    } else if (is_list_type(f.type)) {
      f.kind = ValueKind::List;
      f.element = f.type.substr(1, f.type.size() - 2);
      f.element_definition = find(f.element);
      f.element_kind = element_kind_of(f.element, f.element_definition);
    } else if (f.definition != nullptr && f.definition->kind() == Kind::Struct) {
      f.kind = ValueKind::Struct;
    } else if (f.definition != nullptr && f.definition->kind() == Kind::Union) {
      f.kind = ValueKind::Union;
    } else {
      f.kind = ValueKind::JsonText;
    }
    const std::string_view byte_name = f.kind == ValueKind::List ? f.element : f.type;
    f.byte_list_kind = builtin_kind(byte_name).value_or(ValueKind::JsonText);
    out->fields.push_back(f);
  }
  slot = std::move(out);
  return *slot;
}

}  // namespace kyr::core::bridge
