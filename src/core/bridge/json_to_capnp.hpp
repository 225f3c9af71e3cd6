#pragma once
// JSON to a Cap'n Proto message of a declared type, with no generated code: the
// module's type metadata gives the layout (struct_layout.hpp) and the bytes are
// written directly, single segment, in the standard framing. Unions travel in a
// wrapper struct (the variant's ordinal in the data word, the variant's struct behind
// pointer 0), and values of undefined types as their compact JSON text.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors/core_error.hpp"
#include "core/tarn/type_definition.hpp"

namespace kyr::core::bridge {

// Struct nesting below the root (list elements and union variants count as levels).
inline constexpr int kMaxNestingDepth = 32;

// The framed message, or a Configuration error naming the first value that does not
// fit its declared type. Stateless; the metadata and the value are only read.
[[nodiscard]] Result<std::vector<std::uint8_t>> json_to_capnp(const nlohmann::json& value,
                                                             const tarn::TypeDefinition& type,
                                                             const tarn::TypeDefinitions& types);

}  // namespace kyr::core::bridge
