#pragma once
// Reading records straight from JSON text, in one pass, without building a tree.
//
// Every error ends with " at line {} column {}": syntax errors point where the JSON
// reader stopped; a value of the wrong type or out of range points at the last byte
// of that value (for an array or object, at the byte before its bracket); errors a
// record raises once its object or array is read ("missing field", "invalid
// length") point at the closing bracket. Keys given twice in one object reach the
// record reader, which refuses them for record fields ("duplicate field"). At most
// 127 arrays and objects may be open at once; only blanks may follow the value.
#include <string_view>

#include "core/formats/record/deserializer.hpp"
#include "core/formats/record/readers.hpp"

namespace kyr::core::record {

struct TextOptions {
  Wording wording = Wording::Json;
};

// Reads one value of `text` with `read`, then checks that only blanks follow.
[[nodiscard]] Status read_json_text(std::string_view text, Seed read, const TextOptions& options = {});

template <class T>
[[nodiscard]] std::expected<T, Error> from_json_text(std::string_view text, const TextOptions& options = {}) {
  T out{};
  if (auto st = read_json_text(text, [&](Deserializer& d) { return read(d, out); }, options); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

}  // namespace kyr::core::record
