#include "core/tarn/type_capnp_schema.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/formats/utf8.hpp"
#include "core/security/blake3.hpp"

namespace kyr::core::tarn {

namespace {

// Characters whose upper case is more than one character (unconditional full
// mappings of the Unicode character database); the rest map one to one.
struct SpecialUpper {
  char32_t from;
  std::array<char32_t, 3> to;  // zero-padded
};
constexpr SpecialUpper kSpecialUpper[] = {
    {0x00DF, {0x0053, 0x0053, 0x0000}}, {0x0149, {0x02BC, 0x004E, 0x0000}}, {0x01F0, {0x004A, 0x030C, 0x0000}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552, 0x0000}},
    {0x1E96, {0x0048, 0x0331, 0x0000}}, {0x1E97, {0x0054, 0x0308, 0x0000}}, {0x1E98, {0x0057, 0x030A, 0x0000}},
    {0x1E99, {0x0059, 0x030A, 0x0000}}, {0x1E9A, {0x0041, 0x02BE, 0x0000}}, {0x1F50, {0x03A5, 0x0313, 0x0000}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399, 0x0000}}, {0x1F81, {0x1F09, 0x0399, 0x0000}}, {0x1F82, {0x1F0A, 0x0399, 0x0000}},
    {0x1F83, {0x1F0B, 0x0399, 0x0000}}, {0x1F84, {0x1F0C, 0x0399, 0x0000}}, {0x1F85, {0x1F0D, 0x0399, 0x0000}},
    {0x1F86, {0x1F0E, 0x0399, 0x0000}}, {0x1F87, {0x1F0F, 0x0399, 0x0000}}, {0x1F88, {0x1F08, 0x0399, 0x0000}},
    {0x1F89, {0x1F09, 0x0399, 0x0000}}, {0x1F8A, {0x1F0A, 0x0399, 0x0000}}, {0x1F8B, {0x1F0B, 0x0399, 0x0000}},
    {0x1F8C, {0x1F0C, 0x0399, 0x0000}}, {0x1F8D, {0x1F0D, 0x0399, 0x0000}}, {0x1F8E, {0x1F0E, 0x0399, 0x0000}},
    {0x1F8F, {0x1F0F, 0x0399, 0x0000}}, {0x1F90, {0x1F28, 0x0399, 0x0000}}, {0x1F91, {0x1F29, 0x0399, 0x0000}},
    {0x1F92, {0x1F2A, 0x0399, 0x0000}}, {0x1F93, {0x1F2B, 0x0399, 0x0000}}, {0x1F94, {0x1F2C, 0x0399, 0x0000}},
    {0x1F95, {0x1F2D, 0x0399, 0x0000}}, {0x1F96, {0x1F2E, 0x0399, 0x0000}}, {0x1F97, {0x1F2F, 0x0399, 0x0000}},
    {0x1F98, {0x1F28, 0x0399, 0x0000}}, {0x1F99, {0x1F29, 0x0399, 0x0000}}, {0x1F9A, {0x1F2A, 0x0399, 0x0000}},
    {0x1F9B, {0x1F2B, 0x0399, 0x0000}}, {0x1F9C, {0x1F2C, 0x0399, 0x0000}}, {0x1F9D, {0x1F2D, 0x0399, 0x0000}},
    {0x1F9E, {0x1F2E, 0x0399, 0x0000}}, {0x1F9F, {0x1F2F, 0x0399, 0x0000}}, {0x1FA0, {0x1F68, 0x0399, 0x0000}},
    {0x1FA1, {0x1F69, 0x0399, 0x0000}}, {0x1FA2, {0x1F6A, 0x0399, 0x0000}}, {0x1FA3, {0x1F6B, 0x0399, 0x0000}},
    {0x1FA4, {0x1F6C, 0x0399, 0x0000}}, {0x1FA5, {0x1F6D, 0x0399, 0x0000}}, {0x1FA6, {0x1F6E, 0x0399, 0x0000}},
    {0x1FA7, {0x1F6F, 0x0399, 0x0000}}, {0x1FA8, {0x1F68, 0x0399, 0x0000}}, {0x1FA9, {0x1F69, 0x0399, 0x0000}},
    {0x1FAA, {0x1F6A, 0x0399, 0x0000}}, {0x1FAB, {0x1F6B, 0x0399, 0x0000}}, {0x1FAC, {0x1F6C, 0x0399, 0x0000}},
    {0x1FAD, {0x1F6D, 0x0399, 0x0000}}, {0x1FAE, {0x1F6E, 0x0399, 0x0000}}, {0x1FAF, {0x1F6F, 0x0399, 0x0000}},
    {0x1FB2, {0x1FBA, 0x0399, 0x0000}}, {0x1FB3, {0x0391, 0x0399, 0x0000}}, {0x1FB4, {0x0386, 0x0399, 0x0000}},
    {0x1FB6, {0x0391, 0x0342, 0x0000}}, {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399, 0x0000}},
    {0x1FC2, {0x1FCA, 0x0399, 0x0000}}, {0x1FC3, {0x0397, 0x0399, 0x0000}}, {0x1FC4, {0x0389, 0x0399, 0x0000}},
    {0x1FC6, {0x0397, 0x0342, 0x0000}}, {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399, 0x0000}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342, 0x0000}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313, 0x0000}}, {0x1FE6, {0x03A5, 0x0342, 0x0000}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0x0000}}, {0x1FF3, {0x03A9, 0x0399, 0x0000}}, {0x1FF4, {0x038F, 0x0399, 0x0000}},
    {0x1FF6, {0x03A9, 0x0342, 0x0000}}, {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399, 0x0000}},
    {0xFB00, {0x0046, 0x0046, 0x0000}}, {0xFB01, {0x0046, 0x0049, 0x0000}}, {0xFB02, {0x0046, 0x004C, 0x0000}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054, 0x0000}},
    {0xFB06, {0x0053, 0x0054, 0x0000}}, {0xFB13, {0x0544, 0x0546, 0x0000}}, {0xFB14, {0x0544, 0x0535, 0x0000}},
    {0xFB15, {0x0544, 0x053B, 0x0000}}, {0xFB16, {0x054E, 0x0546, 0x0000}}, {0xFB17, {0x0544, 0x053D, 0x0000}},
};

// `piece` with its first character in upper case, appended to `out`.
void append_capitalised(std::string& out, std::string_view piece) {
  if (piece.empty()) return;
  const std::size_t len = utf8_sequence_length(piece, 0);
  if (len == 0) {
    // Not UTF-8 at the start: nothing to map.
    out.append(piece);
    return;
  }
  const char32_t c = utf8_decode(piece, 0, len);
  const auto* special = std::find_if(std::begin(kSpecialUpper), std::end(kSpecialUpper),
                                     [c](const SpecialUpper& s) { return s.from == c; });
  if (special != std::end(kSpecialUpper)) {
    for (const char32_t u : special->to) {
      if (u != 0) append_utf8(out, u);
    }
  } else {
    append_utf8(out, simple_upper(c));
  }
  out.append(piece.substr(len));
}

std::vector<std::string_view> split_underscores(std::string_view name) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto at = name.find('_', start);
    pieces.push_back(name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

template <class T>
std::vector<const T*> by_ordinal(const std::vector<T>& items) {
  std::vector<const T*> sorted;
  sorted.reserve(items.size());
  for (const auto& item : items) sorted.push_back(&item);
  std::stable_sort(sorted.begin(), sorted.end(), [](const T* a, const T* b) { return a->ordinal < b->ordinal; });
  return sorted;
}

}  // namespace

std::uint64_t capnp_schema_id(std::string_view module_name, std::string_view module_version,
                              std::string_view type_name) {
  const auto digest = security::blake3(fmt::format("{}:{}:{}", module_name, module_version, type_name));
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

std::string capnp_type_name(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kBuiltins = {{
      {"bool", "Bool"},
      {"int8", "Int8"},
      {"int16", "Int16"},
      {"int32", "Int32"},
      {"int64", "Int64"},
      {"uint8", "UInt8"},
      {"uint16", "UInt16"},
      {"uint32", "UInt32"},
      {"uint64", "UInt64"},
      {"float32", "Float32"},
      {"float64", "Float64"},
      {"text", "Text"},
      {"data", "Data"},
      {"bytes", "Data"},
      {"uuid", "Data"},
      {"timestamp", "Int64"},
  }};
  // Lists are peeled in a loop, not by recursion: a manifest may nest brackets deeply.
  std::size_t depth = 0;
  for (;;) {
    const auto* builtin = std::find_if(kBuiltins.begin(), kBuiltins.end(),
                                       [&](const auto& row) { return row.first == type; });
    if (builtin != kBuiltins.end()) {
      type = builtin->second;
      break;
    }
    if (type.size() < 2 || type.front() != '[' || type.back() != ']') break;
    type = type.substr(1, type.size() - 2);
    ++depth;
  }
  std::string out;
  out.reserve(type.size() + depth * 6);
  for (std::size_t i = 0; i < depth; ++i) out += "List(";
  out += type;
  out.append(depth, ')');
  return out;
}

std::string to_pascal_case(std::string_view name) {
  std::string out;
  for (const auto piece : split_underscores(name)) append_capitalised(out, piece);
  return out;
}

std::string to_camel_case(std::string_view name) {
  const auto pieces = split_underscores(name);
  std::string out(pieces.front());
  for (std::size_t i = 1; i < pieces.size(); ++i) append_capitalised(out, pieces[i]);
  return out;
}

ResultOf<void, TarnError> render_capnp_struct(std::string& out, std::string_view struct_name, const FieldMap& fields) {
  out += fmt::format("struct {} {{\n", struct_name);
  std::vector<std::pair<const std::string*, const FieldDefinition*>> sorted;
  sorted.reserve(fields.size());
  for (const auto& [name, field] : fields) sorted.emplace_back(&name, &field);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second->ordinal < b.second->ordinal; });
  for (const auto& [name, field] : sorted) {
    if (field->description) out += fmt::format("  # {}\n", *field->description);
    std::string type = field->type;
    std::replace(type.begin(), type.end(), ':', '.');
    out += fmt::format("  {} @{} :{};\n", *name, field->ordinal, capnp_type_name(type));
  }
  out += "}\n";
  return {};
}

ResultOf<std::string, TarnError> render_capnp_schema(std::string_view module_name, std::string_view module_version,
                                                    std::string_view type_name, const TypeDefinition& definition) {
  std::string out = fmt::format("@0x{:x};\n\n", capnp_schema_id(module_name, module_version, type_name));
  if (const auto* s = definition.as_struct()) {
    if (auto st = render_capnp_struct(out, type_name, s->fields); !st) return fail(std::move(st.error()));
  } else if (const auto* e = definition.as_enum()) {
    out += fmt::format("enum {} {{\n", type_name);
    for (const EnumVariant* v : by_ordinal(e->values)) {
      if (v->description) out += fmt::format("  # {}\n", *v->description);
      out += fmt::format("  {} @{};\n", v->name, v->ordinal);
    }
    out += "}\n";
  } else if (const auto* u = definition.as_union()) {
    const auto variants = by_ordinal(u->variants);
    std::vector<std::string> struct_names;
    struct_names.reserve(variants.size());
    for (const UnionVariant* v : variants) {
      struct_names.push_back(fmt::format("{}{}", type_name, to_pascal_case(v->name)));
      if (auto st = render_capnp_struct(out, struct_names.back(), v->fields); !st) return fail(std::move(st.error()));
    }
    out += fmt::format("struct {} {{\n  union {{\n", type_name);
    for (std::size_t i = 0; i < variants.size(); ++i) {
      out += fmt::format("    {} @{} :{};\n", to_camel_case(variants[i]->name), variants[i]->ordinal, struct_names[i]);
    }
    out += "  }\n}\n";
  }
  return out;
}

}  // namespace kyr::core::tarn
