#include "core/tarn/type_language.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/formats/utf8.hpp"

namespace kyr::core::tarn {

namespace {

constexpr std::uint64_t kMaxOrdinal = std::numeric_limits<std::uint32_t>::max();

constexpr std::string_view kFieldMixingWarning =
    "Mixing explicit ordinals with auto-assigned ordinals is discouraged. Use explicit ordinals (@N) on all "
    "fields for consistent wire format.";
constexpr std::string_view kVariantMixingWarning =
    "Mixing explicit ordinals with auto-assigned ordinals is discouraged. Use explicit ordinals (@N) on all "
    "variants for consistent wire format.";

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = utf8_sequence_length(s, begin);
    if (len == 0 || !is_white_space(utf8_decode(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Find where the last sequence starts: at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0U) == 0x80U) --start;
    const std::size_t len = utf8_sequence_length(s, start);
    if (len == 0 || start + len != end || !is_white_space(utf8_decode(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Decimal digits with at most one leading +, 0 to 2^32-1.
std::optional<std::uint32_t> parse_ordinal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > kMaxOrdinal) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// An ordinal of a table form: a non-negative integer. Ordinals past 32 bits are
// refused rather than cut down to their low bits, which would move the item to
// another wire slot without a word.
enum class OrdinalFault { Missing, OutOfRange };
ResultOf<std::uint32_t, OrdinalFault> table_ordinal(const TypeValue& table) {
  const TypeValue* v = table.find("ordinal");
  if (v == nullptr || v->kind != TypeValue::Kind::Unsigned) return fail(OrdinalFault::Missing);
  if (v->unsigned_value > kMaxOrdinal) return fail(OrdinalFault::OutOfRange);
  return static_cast<std::uint32_t>(v->unsigned_value);
}

std::uint64_t ordinal_value(const TypeValue& table) { return table.find("ordinal")->unsigned_value; }

std::optional<std::string> string_description(const TypeValue& table) {
  const TypeValue* d = table.find("description");
  if (d == nullptr || !d->is_string()) return std::nullopt;
  return d->string;
}

std::unexpected<DefinitionError> message(std::string text) { return std::unexpected(DefinitionError(std::move(text))); }
std::unexpected<DefinitionError> tarn(TarnError e) { return std::unexpected(DefinitionError(std::move(e))); }

std::string out_of_range_text(std::string_view what, std::uint64_t value) {
  return fmt::format("{} ordinal {} is out of range (at most {})", what, value, kMaxOrdinal);
}

ResultOf<TypeDefinition, DefinitionError> struct_from_value(const TypeValue& value) {
  std::vector<std::pair<std::string, std::string>> string_fields;
  std::vector<std::pair<std::string, FieldDefinition>> table_fields;
  for (const auto& [name, field] : value.table) {
    if (name == "_type" || name == "_description") continue;
    switch (field.kind) {
      case TypeValue::Kind::Table: {
        const TypeValue* type = field.find("type");
        if (type == nullptr || !type->is_string()) return message(missing_field_type_text(name));
        auto ordinal = table_ordinal(field);
        if (!ordinal) {
          if (ordinal.error() == OrdinalFault::Missing) {
            return message(missing_field_ordinal_text(name));
          }
          return message(out_of_range_text(fmt::format("Field '{}'", name), ordinal_value(field)));
        }
        table_fields.emplace_back(name, FieldDefinition{type->string, string_description(field), *ordinal});
        break;
      }
      case TypeValue::Kind::String: string_fields.emplace_back(name, field.string); break;
      case TypeValue::Kind::Array:
        if (field.array.empty()) {
          return message(fmt::format("Array field '{}' is empty (expected exactly one element type)", name));
        }
        if (field.array.size() > 1) {
          return message(fmt::format("Array field '{}' has {} elements (expected exactly one element type)", name,
                                     field.array.size()));
        }
        if (!field.array.front().is_string()) {
          return message(fmt::format("Array field '{}' has invalid element type (expected string)", name));
        }
        string_fields.emplace_back(name, fmt::format("[{}]", field.array.front().string));
        break;
      case TypeValue::Kind::Null:
      case TypeValue::Kind::Bool:
      case TypeValue::Kind::Unsigned:
      case TypeValue::Kind::Negative:
      case TypeValue::Kind::Float:
        return message(fmt::format("Field '{}' has unsupported type (expected string, array, or object)", name));
    }
  }
  auto fields = check_field_ordinals(string_fields);
  if (!fields) return tarn(std::move(fields.error()));
  for (auto& [name, field] : table_fields) {
    if (fields->contains(name)) {
      return message(fmt::format("Duplicate field '{}' (appears in both string and object format)", name));
    }
    fields->emplace(std::move(name), std::move(field));
  }
  if (auto st = check_duplicate_field_ordinals(*fields); !st) return tarn(std::move(st.error()));
  return TypeDefinition::Struct{std::move(*fields)};
}

ResultOf<TypeDefinition, DefinitionError> enum_from_value(const TypeValue& value) {
  const TypeValue* values = value.find("values");
  if (values == nullptr || values->kind != TypeValue::Kind::Array) return message("Invalid type definition");
  std::vector<std::string> strings;
  std::vector<EnumVariant> tables;
  for (const auto& element : values->array) {
    if (element.is_string()) {
      strings.push_back(element.string);
    } else if (element.is_table()) {
      const TypeValue* name = element.find("name");
      if (name == nullptr || !name->is_string()) return message("Enum variant object missing 'name'");
      auto ordinal = table_ordinal(element);
      if (!ordinal) {
        if (ordinal.error() == OrdinalFault::Missing) {
          return message(missing_variant_ordinal_text(name->string));
        }
        return message(out_of_range_text(fmt::format("Enum variant '{}'", name->string), ordinal_value(element)));
      }
      tables.push_back(EnumVariant{name->string, string_description(element), *ordinal});
    } else {
      return message("Enum variant must be a string or object");
    }
  }
  auto list = parse_enum_values(strings);
  if (!list) return tarn(std::move(list.error()));
  for (auto& v : tables) list->push_back(std::move(v));
  if (auto st = check_duplicate_enum_ordinals(*list); !st) return tarn(std::move(st.error()));
  return TypeDefinition::Enum{std::move(*list)};
}

ResultOf<TypeDefinition, DefinitionError> union_from_value(const TypeValue& value) {
  const TypeValue* variants = value.find("variants");
  if (variants == nullptr || !variants->is_table()) return message("Union type requires 'variants' map");
  auto list = parse_union_variants(*variants);
  if (!list) return tarn(std::move(list.error()));
  if (auto st = check_duplicate_union_ordinals(*list); !st) return tarn(std::move(st.error()));
  return TypeDefinition::Union{std::move(*list)};
}

}  // namespace

std::string missing_field_type_text(std::string_view field) {
  return fmt::format("Field '{}' object missing 'type'", field);
}

std::string missing_field_ordinal_text(std::string_view field) {
  return fmt::format("Field '{}' object missing 'ordinal'", field);
}

std::string missing_variant_ordinal_text(std::string_view variant) {
  return fmt::format("Enum variant '{}' object missing 'ordinal'", variant);
}

std::string definition_error_text(const DefinitionError& error) {
  if (const auto* text = std::get_if<std::string>(&error)) return *text;
  return std::get<TarnError>(error).debug_string();
}

ResultOf<TypeDefinition, DefinitionError> type_definition_from_value(const TypeValue& value) {
  if (!value.is_table()) return message("Invalid type definition");
  const TypeValue* type = value.find("_type");
  if (type == nullptr) return struct_from_value(value);
  if (type->is_string() && type->string == "enum") return enum_from_value(value);
  if (type->is_string() && type->string == "union") return union_from_value(value);
  return message("Invalid type definition");
}

ResultOf<FieldDefinition, TarnError> parse_field_string(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return FieldDefinition{std::string(trim(text)), std::nullopt, AUTO_ORDINAL};
  const std::string_view type = trim(text.substr(0, at));
  const std::string_view ordinal_text = trim(text.substr(at + 1));
  const auto ordinal = parse_ordinal(ordinal_text);
  if (!ordinal) {
    return fail(TarnError::validation_error(fmt::format(
        "Invalid ordinal '{}' in '{}'. Ordinal must be a non-negative integer.", ordinal_text, text)));
  }
  if (type.empty()) return fail(TarnError::validation_error(fmt::format("Empty field type in '{}'", text)));
  return FieldDefinition{std::string(type), std::nullopt, *ordinal};
}

ResultOf<FieldMap, TarnError> check_field_ordinals(const std::vector<std::pair<std::string, std::string>>& fields) {
  FieldMap out;
  std::uint32_t next_auto = 0;
  bool some_explicit = false;
  bool some_auto = false;
  for (const auto& [name, text] : fields) {
    auto field = parse_field_string(text);
    if (!field) return fail(std::move(field.error()));
    if (field->ordinal == AUTO_ORDINAL) {
      field->ordinal = next_auto++;
      some_auto = true;
    } else {
      some_explicit = true;
    }
    out.insert_or_assign(name, std::move(*field));
  }
  if (some_explicit && some_auto) KYR_LOG_WARN(kTarnLogTarget, kFieldMixingWarning);
  return out;
}

ResultOf<std::vector<EnumVariant>, TarnError> parse_enum_values(const std::vector<std::string>& values) {
  std::vector<EnumVariant> out;
  out.reserve(values.size());
  bool some_explicit = false;
  bool some_auto = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string_view text = values[i];
    const auto at = text.rfind('@');
    std::string_view name = trim(text);
    std::uint32_t ordinal = AUTO_ORDINAL;
    if (at != std::string_view::npos) {
      name = trim(text.substr(0, at));
      const std::string_view ordinal_text = trim(text.substr(at + 1));
      const auto parsed = parse_ordinal(ordinal_text);
      if (!parsed) {
        return fail(TarnError::validation_error(
            fmt::format("Invalid ordinal '{}' in enum variant '{}'. Ordinal must be a non-negative integer.",
                        ordinal_text, text)));
      }
      if (name.empty()) return fail(TarnError::validation_error(fmt::format("Empty variant name in '{}'", text)));
      ordinal = *parsed;
    }
    if (ordinal == AUTO_ORDINAL) {
      // Counts every string value, explicit ones included.
      ordinal = static_cast<std::uint32_t>(i);
      some_auto = true;
    } else {
      some_explicit = true;
    }
    out.push_back(EnumVariant{std::string(name), std::nullopt, ordinal});
  }
  if (some_explicit && some_auto) KYR_LOG_WARN(kTarnLogTarget, kVariantMixingWarning);
  return out;
}

ResultOf<std::vector<UnionVariant>, TarnError> parse_union_variants(const TypeValue& variants) {
  std::vector<UnionVariant> out;
  for (const auto& [name, value] : variants.table) {
    if (!value.is_table()) return fail(TarnError::parse_error(fmt::format("Union variant '{}' must be an object", name)));
    auto ordinal = table_ordinal(value);
    if (!ordinal) {
      if (ordinal.error() == OrdinalFault::Missing) {
        return fail(TarnError::parse_error(fmt::format("Union variant '{}' missing required 'ordinal' field", name)));
      }
      return fail(TarnError::parse_error(
          out_of_range_text(fmt::format("Union variant '{}'", name), ordinal_value(value))));
    }
    UnionVariant variant{name, string_description(value), {}, *ordinal};
    for (const auto& [field_name, field] : value.table) {
      if (field_name == "ordinal" || field_name == "description") continue;
      if (!field.is_table()) {
        return fail(TarnError::parse_error(fmt::format(
            "Union variant '{}' field '{}' must be an object with 'type' and 'ordinal'", name, field_name)));
      }
      const TypeValue* type = field.find("type");
      if (type == nullptr || !type->is_string()) {
        return fail(
            TarnError::parse_error(fmt::format("Union variant '{}' field '{}' missing 'type'", name, field_name)));
      }
      auto field_ordinal = table_ordinal(field);
      if (!field_ordinal) {
        if (field_ordinal.error() == OrdinalFault::Missing) {
          return fail(TarnError::parse_error(
              fmt::format("Union variant '{}' field '{}' missing 'ordinal'", name, field_name)));
        }
        return fail(TarnError::parse_error(out_of_range_text(
            fmt::format("Union variant '{}' field '{}'", name, field_name), ordinal_value(field))));
      }
      variant.fields.emplace(field_name, FieldDefinition{type->string, string_description(field), *field_ordinal});
    }
    out.push_back(std::move(variant));
  }
  return out;
}

ResultOf<void, TarnError> check_duplicate_field_ordinals(const FieldMap& fields) {
  std::unordered_map<std::uint32_t, std::string_view> seen;
  for (const auto& [name, field] : fields) {
    auto [it, fresh] = seen.emplace(field.ordinal, name);
    if (!fresh) {
      return fail(TarnError::validation_error(fmt::format(
          "Duplicate ordinal @{}: fields '{}' and '{}' have the same ordinal", field.ordinal, it->second, name)));
    }
  }
  return {};
}

ResultOf<void, TarnError> check_duplicate_enum_ordinals(const std::vector<EnumVariant>& values) {
  std::unordered_map<std::uint32_t, std::string_view> seen;
  for (const auto& v : values) {
    auto [it, fresh] = seen.emplace(v.ordinal, v.name);
    if (!fresh) {
      return fail(TarnError::validation_error(fmt::format(
          "Duplicate ordinal @{}: variants '{}' and '{}' have the same ordinal", v.ordinal, it->second, v.name)));
    }
  }
  return {};
}

ResultOf<void, TarnError> check_duplicate_union_ordinals(const std::vector<UnionVariant>& variants) {
  std::unordered_map<std::uint32_t, std::string_view> seen;
  for (const auto& v : variants) {
    auto [it, fresh] = seen.emplace(v.ordinal, v.name);
    if (!fresh) {
      return fail(TarnError::validation_error(fmt::format(
          "Duplicate ordinal @{}: union variants '{}' and '{}' have the same ordinal", v.ordinal, it->second, v.name)));
    }
    if (auto st = check_duplicate_field_ordinals(v.fields); !st) return st;
  }
  return {};
}

bool is_primitive_type_name(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "text",  "data",  "bytes", "bool",   "uuid",   "timestamp", "int8",    "int16",
      "int32", "int64", "uint8", "uint16", "uint32", "uint64",    "float32", "float64",
  };
  constexpr std::string_view kOptional = "optional<";
  // Peeled in a loop, not by recursion: a manifest may nest brackets deeply.
  for (;;) {
    if (name.empty()) return false;
    if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    } else if (name.size() > kOptional.size() && name.starts_with(kOptional) && name.ends_with('>')) {
      name = name.substr(kOptional.size(), name.size() - kOptional.size() - 1);
    } else {
      return false;
    }
  }
}

}  // namespace kyr::core::tarn
