#pragma once
// The manifest's JSON form, as the registry stores it: one JSON value, keyed (an
// object of sections) or positional (an array of the sections in declaration
// order, 13 to 18 of them). The section records and their rules are those of the
// TOML reader; JSON adds null for absent optional sections and fields, repeated
// keys (refused for record fields, the later one kept in name-keyed maps), the
// one-member object form of a runtime target, and no elements past a positional
// record's last field.
#include <string>
#include <string_view>

#include "core/formats/record/error.hpp"
#include "core/common/result.hpp"
#include "core/tarn/manifest.hpp"

namespace kyr::core::tarn {

// The manifest, or the reader's error; its to_string() is the message followed by
// " at line {} column {}" of the place where reading stopped. At most 127 arrays
// and objects may be open at once.
[[nodiscard]] ResultOf<TarnManifest, record::Error> parse_tarn_manifest_json(std::string_view text);

// The keyed form of `manifest`, compact, which the reader above reads back to an
// equal manifest: unset optional sections and fields left out, type definitions in
// their table forms (descriptions kept, no ordinal left to the reader),
// `type_descriptions` not written (only validation fills it). Fails on a text that
// is not UTF-8 and on a name the reader would take for a key of its own (a struct
// field "_type" or "_description", a union variant's field "ordinal" or
// "description", a placement constraint "replicas").
[[nodiscard]] ResultOf<std::string, std::string> serialize_tarn_manifest_json(const TarnManifest& manifest);

}  // namespace kyr::core::tarn
