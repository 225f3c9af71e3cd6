#include "host/deploy/ext_json.hpp"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

namespace kyr::host {

std::unordered_map<std::string, std::string> serialize_ext_values(
    const std::unordered_map<std::string, core::tarn::JsonValue>& ext) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [key, value] : ext) {
    std::string text;
    try {
      text = value.dump();
    } catch (const nlohmann::json::exception&) {
      text.clear();
    }
    out.emplace(key, std::move(text));
  }
  return out;
}

namespace {

// nlohmann::json keeps object members in a std::map: ascending byte order.
nlohmann::json field_object(const core::tarn::FieldDefinition& field) {
  return nlohmann::json{{"ordinal", field.ordinal}, {"type", field.type}};
}

nlohmann::ordered_json definition_json(const core::tarn::TypeDefinition& definition) {
  using Json = nlohmann::ordered_json;
  if (const auto* s = definition.as_struct()) {
    Json out = Json::object();
    for (const auto& [name, field] : s->fields) out[name] = fmt::format("{} @{}", field.type, field.ordinal);
    return out;
  }
  if (const auto* e = definition.as_enum()) {
    Json values = Json::array();
    for (const auto& value : e->values) values.push_back(fmt::format("{} @{}", value.name, value.ordinal));
    Json out = Json::object();
    out["_type"] = "enum";
    out["values"] = std::move(values);
    return out;
  }
  const auto* u = definition.as_union();
  nlohmann::json variants = nlohmann::json::object();
  for (const auto& variant : u->variants) {
    nlohmann::json body = nlohmann::json::object();
    body["ordinal"] = variant.ordinal;
    for (const auto& [name, field] : variant.fields) body[name] = field_object(field);
    variants[variant.name] = std::move(body);
  }
  Json out = Json::object();
  out["_type"] = "union";
  out["variants"] = Json::parse(variants.dump());
  return out;
}

}  // namespace

core::ResultOf<std::string, std::string> serialize_type_definitions(const core::tarn::TypeDefinitions& types) {
  try {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, definition] : types) {
      if (!first) out += ',';
      first = false;
      out += nlohmann::json(name).dump();
      out += ':';
      out += definition_json(definition).dump();
    }
    out += '}';
    return out;
  } catch (const nlohmann::json::exception& e) {
    return core::fail(std::string(e.what()));
  }
}

}  // namespace kyr::host
