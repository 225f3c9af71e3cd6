#pragma once
// Reading a manifest's TOML text into `TarnManifest`.
#include <cstddef>
#include <string_view>

#include "core/common/result.hpp"
#include "core/formats/toml/error.hpp"
#include "core/formats/toml/value.hpp"
#include "core/tarn/manifest.hpp"

namespace kyr::core::tarn {

// Manifests come from untrusted bundles: longer texts are refused before parsing.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
// Deepest nesting of tables and arrays the parser accepts in a manifest.
inline constexpr std::size_t kMaxManifestDepth = 128;

// Parses the text and reads the manifest. A failure is one error with its location
// (the value at fault, or the whole document), its key path and the source text
// attached, so its display is the five-line "TOML parse error at line L, column C"
// form. Pure function; safe on any thread.
[[nodiscard]] ResultOf<TarnManifest, toml::TomlError> parse_tarn_manifest_toml(std::string_view text);

// The same reading over an already parsed document of `text`.
[[nodiscard]] ResultOf<TarnManifest, toml::TomlError> read_tarn_manifest_document(const toml::Value& root,
                                                                                 std::string_view text);

// Parses a manifest text as a plain TOML document, under the size and depth limits.
[[nodiscard]] ResultOf<toml::Value, toml::TomlError> parse_manifest_document(std::string_view text);

}  // namespace kyr::core::tarn
