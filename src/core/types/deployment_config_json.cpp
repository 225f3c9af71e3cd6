#include "core/types/deployment_config_json.hpp"

#include <string>
#include <utility>

#include "core/types/record_json.hpp"

namespace kyr::core {

namespace {

using record::Deserializer;
using record::Status;

// Reads the alternative `T` of `ConfigValue`; writes `out` only on success.
template <class T>
Status read_config_alternative(Deserializer& d, ConfigValue& out) {
  T value{};
  if (auto st = record::read(d, value); !st) return st;
  out.value = std::move(value);
  return {};
}

}  // namespace

JsonWrite<nlohmann::ordered_json> serialize_config_value(const ConfigValue& value) {
  return json_writing::guarded([&] { return json_writing::config_value_json(value); });
}

JsonWrite<nlohmann::ordered_json> serialize_deployment_config(const DeploymentConfig& config) {
  return json_writing::guarded([&] { return json_writing::value_json(config); });
}

namespace json_writing {

Json config_value_json(const ConfigValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ConfigValue::Map>) {
          return sorted_object(v, config_value_json);
        } else {
          return Json(v);
        }
      },
      value.value);
}

}  // namespace json_writing

}  // namespace kyr::core

namespace kyr::core::record {

Status Reader<ConfigValue>::read(Deserializer& d, ConfigValue& out) {
  return read_untagged(d, "ConfigValue",
                       {[&](Deserializer& a) { return read_config_alternative<std::uint16_t>(a, out); },
                        [&](Deserializer& a) { return read_config_alternative<std::uint32_t>(a, out); },
                        [&](Deserializer& a) { return read_config_alternative<std::string>(a, out); },
                        [&](Deserializer& a) { return read_config_alternative<bool>(a, out); },
                        [&](Deserializer& a) { return read_config_alternative<ConfigValue::Map>(a, out); }});
}

Status Reader<DeploymentConfig>::read(Deserializer& d, DeploymentConfig& out) {
  return json_reading::read_record(d, out);
}

}  // namespace kyr::core::record
