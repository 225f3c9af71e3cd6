#include "core/tarn/type_reader.hpp"

#include <string>
#include <utility>


#include "core/formats/record/readers.hpp"
#include "core/tarn/type_language.hpp"
#include "core/tarn/type_value.hpp"

namespace kyr::core::tarn {

record::Status parse_type_definitions(record::Deserializer& d, TypeDefinitions& out) {
  TypeDefinitions types;
  auto st = record::read_map(d, [&](std::string_view name, record::Deserializer& value) -> record::Status {
    TypeValue tree;
    if (auto read = read_type_value(value, tree); !read) return read;
    auto definition = type_definition_from_value(tree);
    if (!definition) return std::unexpected(record::Error::custom(definition_error_text(definition.error())));
    types.insert_or_assign(std::string(name), std::move(*definition));
    return {};
  });
  if (!st) return st;
  out = std::move(types);
  return {};
}

record::Error tarn_error_to_json_error(TarnError error) { return record::Error::custom(error.debug_string()); }

record::Error missing_field_type_error(std::string_view field) {
  return record::Error::custom(missing_field_type_text(field));
}

record::Error missing_field_ordinal_error(std::string_view field) {
  return record::Error::custom(missing_field_ordinal_text(field));
}

record::Error missing_variant_ordinal_error(std::string_view variant) {
  return record::Error::custom(missing_variant_ordinal_text(variant));
}

}  // namespace kyr::core::tarn
