#pragma once
// Reading records out of a parsed JSON value (the "value form"). An object holds
// each name once and presents its members in ascending byte order of their names,
// so of several faults the one under the smallest name is reported and "duplicate
// field" cannot arise. Errors carry no position. An array longer than the record
// fails with "invalid length {}, expected fewer elements in array"; an enumeration
// given as an object needs exactly one member ("invalid value: map, expected map
// with a single key") and any other value but a string fails with "invalid type:
// {}, expected string or map".
#include <nlohmann/json.hpp>

#include "core/formats/record/content.hpp"
#include "core/formats/record/deserializer.hpp"
#include "core/formats/record/readers.hpp"

namespace kyr::core::record {

struct ValueOptions {
  Wording wording = Wording::Json;
};

// The value as a tree for `ContentDeserializer` in `TreeMode::JsonValue`.
[[nodiscard]] Content to_content(const nlohmann::ordered_json& value);

[[nodiscard]] Status read_json_value(const nlohmann::ordered_json& value, Seed read, const ValueOptions& options = {});

template <class T>
[[nodiscard]] std::expected<T, Error> from_json_value(const nlohmann::ordered_json& value,
                                                      const ValueOptions& options = {}) {
  T out{};
  if (auto st = read_json_value(value, [&](Deserializer& d) { return read(d, out); }, options); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return out;
}

}  // namespace kyr::core::record
