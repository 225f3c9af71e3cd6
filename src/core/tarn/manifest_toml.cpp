/*
 * Turns manifest text into a TarnManifest in two steps: a parse to a TOML value under size and
 * depth limits, then the section readers run over that value. Each step can also be called alone;
 * the second still takes the source text, which a reading error needs to be placed in it.
 */
#include "core/tarn/manifest_toml.hpp"

#include <fmt/format.h>

#include "core/formats/record/toml_source.hpp"
#include "core/formats/toml/parser.hpp"
#include "core/tarn/manifest_sections.hpp"

namespace kyr::core::tarn {

ResultOf<toml::Value, toml::TomlError> parse_manifest_document(std::string_view text) {
  // Tested before the parser sees a byte; a text of exactly kMaxManifestBytes still passes.
  if (text.size() > kMaxManifestBytes) {
    auto error = toml::TomlError::custom(
        fmt::format("manifest is {} bytes, more than the limit of {} bytes", text.size(), kMaxManifestBytes));
    return fail(std::move(error));
  }
  return toml::parse(text, toml::ParseOptions{.max_depth = kMaxManifestDepth});
}

ResultOf<TarnManifest, toml::TomlError> read_tarn_manifest_document(const toml::Value& root, std::string_view text) {
  TarnManifest manifest;
  // The lambda fills the local record in place, so on failure a half-read manifest is dropped and
  // only the error leaves.
  auto st = record::read_toml(root, [&](record::Deserializer& d) { return read_tarn_manifest(d, manifest); });
  if (!st) return fail(record::to_toml_error(st.error(), text));
  return manifest;
}

ResultOf<TarnManifest, toml::TomlError> parse_tarn_manifest_toml(std::string_view text) {
  auto document = parse_manifest_document(text);
  if (!document) return fail(std::move(document.error()));
  return read_tarn_manifest_document(*document, text);
}

}  // namespace kyr::core::tarn
