#include "core/tarn/manifest_json.hpp"

#include <utility>

#include "core/formats/record/json_text.hpp"
#include "core/tarn/manifest_sections.hpp"

namespace kyr::core::tarn {

ResultOf<TarnManifest, record::Error> parse_tarn_manifest_json(std::string_view text) {
  TarnManifest manifest;
  // Found values are worded the way the stored texts' readers have always worded
  // them ("unit value" for null).
  auto st = record::read_json_text(
      text, [&](record::Deserializer& d) { return read_tarn_manifest(d, manifest); },
      {.wording = record::Wording::General});
  if (!st) return fail(std::move(st.error()));
  return manifest;
}

}  // namespace kyr::core::tarn
