#pragma once
// A Cap'n Proto message of a declared type to JSON, reading the bytes in place with the
// same layouts as json_to_capnp. Accepts single-segment messages whose root struct
// follows the root pointer. Reading is lenient: what lies outside the message or does
// not match the declared types reads as null (or 0), and only the header, the depth,
// an unknown union ordinal and text that is not UTF-8 fail the conversion.
//
// Hostile messages are bounded: a list whose elements cannot all lie in the message
// reads as null (a text list whose pointers run past the end, more zero-sized structs
// than the message has words), and the words read, aliased pointers counted each time
// and the members of wide structs counted too, are limited to a multiple of the
// message's size.
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors/core_error.hpp"
#include "core/tarn/type_definition.hpp"

namespace kyr::core::bridge {

// Words a conversion may read per word of the message (aliased objects count again).
inline constexpr std::uint64_t kTraversalFactor = 8;

// Objects (a struct per field and union, ordered by member name); a Configuration error
// otherwise. `type_name` names the type in the union error texts. Stateless.
[[nodiscard]] Result<nlohmann::json> capnp_to_json(std::span<const std::uint8_t> message, std::string_view type_name,
                                                   const tarn::TypeDefinition& type,
                                                   const tarn::TypeDefinitions& types);

}  // namespace kyr::core::bridge
