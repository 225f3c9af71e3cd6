#pragma once
// The TOML reader: turns a TOML text (version 1.0, or 1.1 on request) into a `Value` tree (a table at the root).
#include <cstddef>
#include <string_view>

#include "core/common/result.hpp"
#include "core/formats/toml/error.hpp"
#include "core/formats/toml/value.hpp"

namespace kyr::core::toml {

enum class TomlVersion {
  V1_0,
  // 1.1 adds newlines, comments and a trailing comma inside inline tables, the
  // escapes \e and \xHH, and times without seconds.
  V1_1,
};

struct ParseOptions {
  TomlVersion version = TomlVersion::V1_0;
  // Deepest nesting of tables and arrays below the root, counting header and
  // dotted-key levels as well as inline ones. Texts come from untrusted bundles,
  // and the tree is walked recursively.
  std::size_t max_depth = 128;
};

// Parses a whole document. On success the root is a table whose span is the whole
// text. On failure the error carries the location of the fault, no key path and
// the text attached. Numbers out of range are not faults here: the literal is kept
// with its class (see `Integer`, `Float`) for the reading that converts it.
// Pure function; safe to call from any thread.
[[nodiscard]] ResultOf<Value, TomlError> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace kyr::core::toml
