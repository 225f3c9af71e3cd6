#pragma once
// JSON forms of `DeploymentConfig` and of the untagged `ConfigValue` inside it.
#include <nlohmann/json.hpp>

#include "core/formats/record/readers.hpp"
#include "core/types/config_value.hpp"
#include "core/types/deployment_config.hpp"
#include "core/types/json_form.hpp"

namespace kyr::core {

template <ParsedJson J>
JsonRead<DeploymentConfig> deserialize_deployment_config(const J& value) {
  return record::from_json_value<DeploymentConfig>(value);
}

template <ParsedJson J>
JsonRead<ConfigValue> deserialize_config_value(const J& value) {
  return record::from_json_value<ConfigValue>(value);
}

// The bare value: a number, a string, true/false or an object.
JsonWrite<nlohmann::ordered_json> serialize_config_value(const ConfigValue& value);
JsonWrite<nlohmann::ordered_json> serialize_deployment_config(const DeploymentConfig& config);

}  // namespace kyr::core

namespace kyr::core::record {

// Tried as U16, U32, String, Bool, Map in that order; a value none accepts, even
// deep inside a map, fails with "data did not match any variant of untagged enum
// ConfigValue" alone.
template <>
struct Reader<ConfigValue> {
  static Status read(Deserializer& d, ConfigValue& out);
};
template <>
struct Reader<DeploymentConfig> {
  static Status read(Deserializer& d, DeploymentConfig& out);
};

}  // namespace kyr::core::record
