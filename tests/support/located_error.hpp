#pragma once
// How the golden tables show an error of reading TOML: "error MESSAGE @L:C [keys]",
// with the start of the error's span ("-" without one) and its key path joined by dots.
#include <string>
#include <string_view>

#include "core/formats/toml/error.hpp"

namespace kyr::test {

// For any error with message(), span() (pointer-like, to something with `begin`) and
// key_path(): the TOML reader's and the record layer's.
template <class Error>
std::string located_error(std::string_view input, const Error& e) {
  std::string at = "-";
  if (const auto& span = e.span()) {
    const auto lc = kyr::core::toml::line_column(input, span->begin);
    at = std::to_string(lc.line) + ":" + std::to_string(lc.column);
  }
  std::string keys;
  for (const auto& key : e.key_path()) keys += (keys.empty() ? "" : ".") + key;
  return "error " + e.message() + " @" + at + " [" + keys + "]";
}

}  // namespace kyr::test
