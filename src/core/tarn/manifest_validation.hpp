#pragma once
// Reading a manifest and checking its meaning: module name and version, provided
// services and events defined, service and method rules, type references, assets,
// artifact paths, JSON depths, sandbox paths, requirements and description lengths.
// The first broken rule, in that order, is the one reported.
#include <cstddef>
#include <string_view>

#include "core/common/result.hpp"
#include "core/tarn/manifest.hpp"
#include "core/tarn/tarn_error.hpp"

namespace kyr::core::tarn {

inline constexpr std::size_t kMaxModuleNameLength = 63;
inline constexpr std::uint32_t kMaxTimeoutMs = 300000;
inline constexpr std::size_t kMaxDescriptionChars = 500;

// Reads the text (a failure: ParseError "Invalid TOML: {rendered error}"), fills
// `type_descriptions` from the types' `_description` keys, then runs every check;
// a broken rule gives ValidationError with that rule's message. Logs nothing of its
// own (the depth check warns). Pure function; safe on any thread.
[[nodiscard]] ResultOf<TarnManifest, TarnError> validate_tarn_manifest(std::string_view text);

// A primitive type name (see is_primitive_type_name) or exactly a key of `types`.
[[nodiscard]] bool is_known_type_name(std::string_view name, const TypeDefinitions& types);

// The later steps, in the order validate_tarn_manifest runs them.
[[nodiscard]] ResultOf<void, TarnError> validate_json_depths(const TarnManifest& manifest);
[[nodiscard]] ResultOf<void, TarnError> validate_sandbox_section(const TarnManifest& manifest);
[[nodiscard]] ResultOf<void, TarnError> validate_requires_section(const TarnManifest& manifest);
[[nodiscard]] ResultOf<void, TarnError> validate_description_lengths(const TarnManifest& manifest);

}  // namespace kyr::core::tarn
