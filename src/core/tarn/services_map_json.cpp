#include "core/tarn/services_map_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kyr::core::tarn {

namespace {

using Json = nlohmann::ordered_json;

Json strings(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

Json method_object(const MethodDefinition& m) {
  Json out = Json::object();
  out["description"] = m.description;
  out["input"] = m.input;
  out["output"] = m.output;
  out["errors"] = strings(m.errors);
  if (m.timeout_ms) out["timeout_ms"] = *m.timeout_ms;
  return out;
}

Json service_object(const ServiceDefinition& s) {
  Json out = Json::object();
  out["description"] = s.description;
  out["timeout_ms"] = s.timeout_ms;
  out["permissions"] = strings(s.permissions);
  if (s.data_classification) out["data_classification"] = std::string(data_classification_name(*s.data_classification));
  if (s.rate_limit_per_minute) out["rate_limit_per_minute"] = *s.rate_limit_per_minute;
  out["input"] = s.input;
  out["output"] = s.output;
  out["errors"] = strings(s.errors);
  if (!s.methods.empty()) {
    Json methods = Json::object();
    for (const auto& [name, m] : s.methods) methods[name] = method_object(m);
    out["methods"] = std::move(methods);
  }
  return out;
}

}  // namespace

std::string ServicesJsonError::to_string() const {
  switch (kind) {
    case Kind::InvalidUtf8: return fmt::format("Invalid UTF-8 in services map: {}", detail_);
  }
  return {};
}

Json services_json_value(const std::unordered_map<std::string, ServiceDefinition>& services) {
  Json root = Json::object();
  for (const auto& [name, service] : services) root[name] = service_object(service);
  return root;
}

ResultOf<std::string, ServicesJsonError> serialize_services_json(
    const std::unordered_map<std::string, ServiceDefinition>& services) {
  const Json root = services_json_value(services);
  try {
    // Compact, with UTF-8 written as it is; only control characters are escaped.
    return root.dump();
  } catch (const nlohmann::json::type_error& e) {
    return fail(ServicesJsonError(ServicesJsonError::Kind::InvalidUtf8, e.what()));
  }
}

}  // namespace kyr::core::tarn
