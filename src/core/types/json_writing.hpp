#pragma once
// Building blocks of the JSON writers of the shared records, shared between
// their sources. The builders throw `Unwritable` for a value without JSON form;
// the public writers (`guarded`) catch it and return the error, so nothing is
// thrown past them.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/types/config_value.hpp"
#include "core/types/duration.hpp"
#include "core/types/json_form.hpp"
#include "core/types/placement_constraint.hpp"
#include "core/types/time_point.hpp"

namespace kyr::core::json_writing {

using Json = nlohmann::ordered_json;

struct Unwritable {
  RecordWriteError error;
};

// Runs `build`, then checks that every text is UTF-8 (which only writing the
// text finds out).
template <class F>
JsonWrite<Json> guarded(F&& build) {
  try {
    Json out = build();
    (void)out.dump();
    return out;
  } catch (const Unwritable& e) {
    return std::unexpected(e.error);
  } catch (const Json::type_error&) {
    return std::unexpected(RecordWriteError(RecordWriteError::Kind::InvalidUtf8));
  }
}

// A map as a JSON object with its members in ascending key order, so that the
// same record always gives the same text.
template <class Map, class Fn>
Json sorted_object(const Map& map, Fn&& value_of) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  Json out = Json::object();
  for (const auto* entry : entries) out[entry->first] = value_of(entry->second);
  return out;
}

// Bytes as an array of integers 0-255.
inline Json byte_array(const std::vector<std::uint8_t>& bytes) {
  Json out = Json::array();
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}

// Builders of the values that are no record of record_fields.hpp (records are
// written by `value_json` of record_json.hpp); durations and times are written
// normalised (nanoseconds below one second).
Json duration_json(const Duration& duration);
Json placement_constraint_json(const PlacementConstraint& constraint);
Json config_value_json(const ConfigValue& value);
Json time_point_json(const TimePoint& time);

}  // namespace kyr::core::json_writing
