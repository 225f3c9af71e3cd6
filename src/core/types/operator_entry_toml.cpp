#include "core/types/operator_entry_toml.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "core/formats/record/toml_source.hpp"
#include "core/formats/utf8.hpp"

namespace kyr::core {

namespace {

constexpr std::array<std::string_view, 3> kRoleNames = {"Viewer", "Operator", "Admin"};

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_basic_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::expected<OperatorEntry, record::Error> deserialize_operator_entry(const toml::Value& value) {
  return record::from_toml<OperatorEntry>(value);
}

std::expected<std::string, RecordWriteError> serialize_operator_entry_toml(const OperatorEntry& entry) {
  const std::pair<std::string_view, std::string_view> lines[] = {
      {"public_key", entry.public_key}, {"role", role_name(entry.role)}, {"comment", entry.comment},
      {"added_at", entry.added_at},     {"added_by", entry.added_by},
  };
  std::string out;
  for (const auto& [key, text] : lines) {
    if (!is_valid_utf8(text)) return std::unexpected(RecordWriteError(RecordWriteError::Kind::InvalidUtf8));
    out.append(key).append(" = ").append(toml_basic_string(text)).append(1, '\n');
  }
  return out;
}

}  // namespace kyr::core

namespace kyr::core::record {

Status Reader<Role>::read(Deserializer& d, Role& out) {
  auto index = read_unit_enum(d, EnumShape{"Role", kRoleNames});
  if (!index) return std::unexpected(std::move(index.error()));
  // Roles count from 1: Viewer = 1.
  out = static_cast<Role>(*index + 1);
  return {};
}

Status Reader<OperatorEntry>::read(Deserializer& d, OperatorEntry& out) {
  return read_struct(d, {.name = "OperatorEntry"}, field("public_key", out.public_key), field("role", out.role),
                     field("comment", out.comment), field("added_at", out.added_at), field("added_by", out.added_by));
}

}  // namespace kyr::core::record
