#pragma once
// Manifest content carried as JSON texts in a module's registry record: the free `ext`
// table and the `types` section.
#include <string>
#include <unordered_map>

#include "core/common/result.hpp"
#include "core/tarn/manifest.hpp"

namespace kyr::host {

// Each value as compact JSON (object members in ascending key order); a value that
// cannot be written (a text that is not UTF-8) becomes the empty text.
[[nodiscard]] std::unordered_map<std::string, std::string> serialize_ext_values(
    const std::unordered_map<std::string, core::tarn::JsonValue>& ext);

// One compact JSON object from type name to its definition: a struct as field to
// "type @ordinal", an enum as {"_type":"enum","values":[...]}, a union as
// {"_type":"union","variants":{...}} with every member below in ascending key order.
// Descriptions are left out. Fails only for a text that is not UTF-8.
[[nodiscard]] core::ResultOf<std::string, std::string> serialize_type_definitions(
    const core::tarn::TypeDefinitions& types);

}  // namespace kyr::host
