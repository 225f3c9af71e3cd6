#include "core/formats/record/json_value.hpp"

#include <algorithm>

namespace kyr::core::record {

Content to_content(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  Content out;
  switch (value.type()) {
    case Type::boolean:
      out.kind = Content::Kind::Bool;
      out.boolean = value.get<bool>();
      break;
    case Type::number_unsigned:
      out.kind = Content::Kind::U64;
      out.u64 = value.get<std::uint64_t>();
      break;
    case Type::number_integer: {
      // Non-negative integers are unsigned, whichever way the value was built.
      const auto v = value.get<std::int64_t>();
      if (v >= 0) {
        out.kind = Content::Kind::U64;
        out.u64 = static_cast<std::uint64_t>(v);
      } else {
        out.kind = Content::Kind::I64;
        out.i64 = v;
      }
      break;
    }
    case Type::number_float:
      out.kind = Content::Kind::F64;
      out.f64 = value.get<double>();
      break;
    case Type::string:
      out.kind = Content::Kind::String;
      out.string = value.get_ref<const std::string&>();
      break;
    case Type::array:
      out.kind = Content::Kind::Seq;
      out.seq.reserve(value.size());
      for (const auto& item : value) out.seq.push_back(to_content(item));
      break;
    case Type::object: {
      out.kind = Content::Kind::Map;
      out.map.reserve(value.size());
      for (const auto& [key, member] : value.items()) out.map.emplace_back(key, to_content(member));
      std::sort(out.map.begin(), out.map.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      break;
    }
    case Type::null:
    case Type::binary:
    case Type::discarded: out.kind = Content::Kind::Unit; break;
  }
  return out;
}

Status read_json_value(const nlohmann::ordered_json& value, Seed read, const ValueOptions& options) {
  const Content content = to_content(value);
  ContentDeserializer de(content, TreeMode::JsonValue);
  Status st = read(de);
  if (!st) st.error().set_wording(options.wording);
  return st;
}

}  // namespace kyr::core::record
