#pragma once
// Small records written with the record layer the way the system's records will be:
// required and defaulted fields, positional forms, enumeration words, externally
// tagged unions with newtype and struct variants, an untagged choice, maps and
// byte lists. The golden tables read them from JSON text, JSON values and TOML.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/formats/record/readers.hpp"

namespace kyr::test::schemas {

using core::record::Deserializer;
using core::record::EnumAccess;
using core::record::Status;
using Json = nlohmann::ordered_json;

// Reads one record from `d` and returns it as JSON for comparison.
using SchemaFn = std::expected<Json, core::record::Error> (*)(Deserializer& d);

// The schema of the given name, or null.
SchemaFn find_schema(std::string_view name);

}  // namespace kyr::test::schemas
