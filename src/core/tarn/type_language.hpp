#pragma once
// Converting one type definition out of its value tree, with the ordinal rules:
// explicit ordinals (@N), automatic ordinals, the mixing warning and the
// duplicate-ordinal checks. The steps that return `TarnError` are separate
// operations because the admin server's reader of stored type metadata calls them
// directly.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/result.hpp"
#include "core/tarn/tarn_error.hpp"
#include "core/tarn/type_definition.hpp"
#include "core/tarn/type_value.hpp"

namespace kyr::core::tarn {

// Log target of the manifest code.
inline constexpr std::string_view kTarnLogTarget = "kyr_core::tarn";

// A failure of `type_definition_from_value`: a shape message of the conversion
// itself, or the `TarnError` of one of the named operations below.
using DefinitionError = std::variant<std::string, TarnError>;

// The text a reader's error carries for it: the message as it stands, or the
// debug form of the `TarnError` (ValidationError { message: "..." }).
[[nodiscard]] std::string definition_error_text(const DefinitionError& error);

[[nodiscard]] ResultOf<TypeDefinition, DefinitionError> type_definition_from_value(const TypeValue& value);

// Messages of the conversion that the reader errors of type_reader.hpp carry too.
[[nodiscard]] std::string missing_field_type_text(std::string_view field);
[[nodiscard]] std::string missing_field_ordinal_text(std::string_view field);
[[nodiscard]] std::string missing_variant_ordinal_text(std::string_view variant);

// "type@N" or "type": the type trimmed, the ordinal after the last @ (AUTO_ORDINAL
// when none is written). Errors are ValidationError.
[[nodiscard]] ResultOf<FieldDefinition, TarnError> parse_field_string(std::string_view text);

// String-form fields (name, text) in key order, numbered: explicit ordinals stay,
// the others take 0, 1, 2... in list order.
[[nodiscard]] ResultOf<FieldMap, TarnError> check_field_ordinals(
    const std::vector<std::pair<std::string, std::string>>& fields);

// String-form enum values "NAME" or "NAME@N" in written order; an automatic value
// takes its position in this list.
[[nodiscard]] ResultOf<std::vector<EnumVariant>, TarnError> parse_enum_values(const std::vector<std::string>& values);

// The `variants` table of a union (a table value), in key order. Errors are ParseError.
[[nodiscard]] ResultOf<std::vector<UnionVariant>, TarnError> parse_union_variants(const TypeValue& variants);

// Refuse the first item whose ordinal an earlier item already holds (ValidationError).
[[nodiscard]] ResultOf<void, TarnError> check_duplicate_field_ordinals(const FieldMap& fields);
[[nodiscard]] ResultOf<void, TarnError> check_duplicate_enum_ordinals(const std::vector<EnumVariant>& values);
// Also checks each variant's own fields, variant by variant.
[[nodiscard]] ResultOf<void, TarnError> check_duplicate_union_ordinals(const std::vector<UnionVariant>& variants);

}  // namespace kyr::core::tarn
