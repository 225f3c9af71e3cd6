#pragma once
// Reading the manifest's `types` section over the record layer, one reading for
// TOML and JSON alike: the value must be a map ("invalid type: ..., expected a
// map"); each entry is a type name and its definition, converted by
// `type_definition_from_value`. A failing definition ends the reading with a custom
// error of the reader (placed and keyed by the deserializer), whose text is the
// conversion's message or the debug form of its `TarnError`. A type name given
// twice (JSON only) keeps the later definition once both have converted.
#include <string_view>

#include "core/formats/record/deserializer.hpp"
#include "core/formats/record/error.hpp"
#include "core/tarn/tarn_error.hpp"
#include "core/tarn/type_definition.hpp"

namespace kyr::core::tarn {

// The manifest TOML reader calls it for the key `types`. `out` is replaced only
// when the whole section reads.
[[nodiscard]] record::Status parse_type_definitions(record::Deserializer& d, TypeDefinitions& out);

// The manifest JSON reader calls it for the member `types` (or the fifth element
// of the positional form); the same reading as above.
[[nodiscard]] inline record::Status read_type_definitions_json(record::Deserializer& d, TypeDefinitions& out) {
  return parse_type_definitions(d, out);
}

// Reader errors shared with the admin server's reader of stored type metadata.
[[nodiscard]] record::Error tarn_error_to_json_error(TarnError error);
[[nodiscard]] record::Error missing_field_type_error(std::string_view field);
[[nodiscard]] record::Error missing_field_ordinal_error(std::string_view field);
[[nodiscard]] record::Error missing_variant_ordinal_error(std::string_view variant);

}  // namespace kyr::core::tarn
