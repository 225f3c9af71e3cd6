#pragma once
// JSON forms of `ModuleId`, `ModuleConfig`, `Duration` and `PlacementConstraint`,
// the small records inside module metadata, deployments and commands.
//
// Readers accept an object (keys matched exactly, unknown keys skipped, except
// in a `Duration`) or an array of the field values in declaration order.
// Writers give the canonical form: an object with the keys in declaration
// order; map members in ascending key order, although no order is promised.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/formats/record/readers.hpp"
#include "core/types/duration.hpp"
#include "core/types/json_form.hpp"
#include "core/types/module_config.hpp"
#include "core/types/module_id.hpp"
#include "core/types/placement_constraint.hpp"

namespace kyr::core {

JsonRead<ModuleId> deserialize_module_id(std::string_view text);
template <ParsedJson J>
JsonRead<ModuleId> deserialize_module_id(const J& value) {
  return record::from_json_value<ModuleId>(value);
}

JsonRead<ModuleConfig> deserialize_module_config(std::string_view text);
template <ParsedJson J>
JsonRead<ModuleConfig> deserialize_module_config(const J& value) {
  return record::from_json_value<ModuleConfig>(value);
}

// A JSON array of constraints.
JsonRead<std::vector<PlacementConstraint>> deserialize_placement_constraints(std::string_view text);
template <ParsedJson J>
JsonRead<std::vector<PlacementConstraint>> deserialize_placement_constraints(const J& value) {
  return record::from_json_value<std::vector<PlacementConstraint>>(value);
}

JsonWrite<nlohmann::ordered_json> serialize_module_id(const ModuleId& id);
JsonWrite<nlohmann::ordered_json> serialize_module_config(const ModuleConfig& config);
// Normalised: whole seconds in `nanos` are carried into `secs`.
JsonWrite<nlohmann::ordered_json> serialize_duration(const Duration& duration);
// Each a one-member object: [{"MinCPU": 2}].
JsonWrite<nlohmann::ordered_json> serialize_placement_constraints(const std::vector<PlacementConstraint>& constraints);

}  // namespace kyr::core

namespace kyr::core::record {

template <>
struct Reader<ModuleId> {
  static Status read(Deserializer& d, ModuleId& out);
};
template <>
struct Reader<ModuleConfig> {
  static Status read(Deserializer& d, ModuleConfig& out);
};
// Whole seconds in `nanos` are carried into `secs`.
template <>
struct Reader<Duration> {
  static Status read(Deserializer& d, Duration& out);
};
template <>
struct Reader<PlacementConstraint> {
  static Status read(Deserializer& d, PlacementConstraint& out);
};

}  // namespace kyr::core::record
