#include "core/types/module_records_json.hpp"

#include <array>
#include <limits>
#include <string>
#include <utility>

#include "core/formats/record/standard_readers.hpp"
#include "core/types/record_json.hpp"

namespace kyr::core {

namespace {

using record::Deserializer;
using record::EnumAccess;
using record::Status;

constexpr std::array<std::string_view, 6> kConstraintNames = {"MinMemory",  "MinCPU",       "MaxLatency",
                                                              "NodeLabels", "AntiAffinity", "PreferredNodes"};

template <class Alternative>
Status read_alternative(EnumAccess& access, PlacementConstraint& out) {
  return access.newtype_variant([&](Deserializer& d) -> Status {
    Alternative alternative;
    if (auto st = record::read(d, alternative.value); !st) return st;
    out.value = std::move(alternative);
    return {};
  });
}

}  // namespace

JsonRead<ModuleId> deserialize_module_id(std::string_view text) { return record::from_json_text<ModuleId>(text); }

JsonRead<ModuleConfig> deserialize_module_config(std::string_view text) {
  return record::from_json_text<ModuleConfig>(text);
}

JsonRead<std::vector<PlacementConstraint>> deserialize_placement_constraints(std::string_view text) {
  return record::from_json_text<std::vector<PlacementConstraint>>(text);
}

JsonWrite<nlohmann::ordered_json> serialize_module_id(const ModuleId& id) {
  return json_writing::guarded([&] { return json_writing::value_json(id); });
}

JsonWrite<nlohmann::ordered_json> serialize_module_config(const ModuleConfig& config) {
  return json_writing::guarded([&] { return json_writing::value_json(config); });
}

JsonWrite<nlohmann::ordered_json> serialize_duration(const Duration& duration) {
  return json_writing::guarded([&] { return json_writing::duration_json(duration); });
}

JsonWrite<nlohmann::ordered_json> serialize_placement_constraints(const std::vector<PlacementConstraint>& constraints) {
  return json_writing::guarded([&] { return json_writing::value_json(constraints); });
}

namespace json_writing {

Json duration_json(const Duration& duration) {
  constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
  const std::uint64_t carry = duration.nanos / kNanosPerSecond;
  if (duration.secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    throw Unwritable{RecordWriteError(RecordWriteError::Kind::DurationOverflow)};
  }
  return Json{{"secs", duration.secs + carry}, {"nanos", duration.nanos % kNanosPerSecond}};
}

Json placement_constraint_json(const PlacementConstraint& constraint) {
  Json value = std::visit([](const auto& alternative) { return value_json(alternative.value); }, constraint.value);
  Json out = Json::object();
  out[std::string(kConstraintNames[constraint.value.index()])] = std::move(value);
  return out;
}

}  // namespace json_writing

}  // namespace kyr::core

namespace kyr::core::record {

Status Reader<ModuleId>::read(Deserializer& d, ModuleId& out) { return json_reading::read_record(d, out); }

Status Reader<ModuleConfig>::read(Deserializer& d, ModuleConfig& out) { return json_reading::read_record(d, out); }

Status Reader<Duration>::read(Deserializer& d, Duration& out) {
  SecondsNanos value;
  if (auto st = read_duration(d, value); !st) return st;
  out = Duration{value.secs, value.nanos};
  return {};
}

Status Reader<PlacementConstraint>::read(Deserializer& d, PlacementConstraint& out) {
  return read_enum(d, EnumShape{"PlacementConstraint", kConstraintNames},
                   [&](std::size_t index, EnumAccess& access) -> Status {
                     switch (index) {
                       case 0: return read_alternative<PlacementConstraint::MinMemory>(access, out);
                       case 1: return read_alternative<PlacementConstraint::MinCPU>(access, out);
                       case 2: return read_alternative<PlacementConstraint::MaxLatency>(access, out);
                       case 3: return read_alternative<PlacementConstraint::NodeLabels>(access, out);
                       case 4: return read_alternative<PlacementConstraint::AntiAffinity>(access, out);
                       default: return read_alternative<PlacementConstraint::PreferredNodes>(access, out);
                     }
                   });
}

}  // namespace kyr::core::record
