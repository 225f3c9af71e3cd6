#pragma once
// How operators write one version of a module: name-version (as module lists print it)
// or name@version. Names and versions may both hold '-', so a text is matched against a
// known name and version, never split.
#include <string_view>

namespace kyr::core {

// Whether `text` is `name`, one of `separators`, then `version`.
[[nodiscard]] inline bool names_module_version(std::string_view text, std::string_view name, std::string_view version,
                                               std::string_view separators = "-@") {
  return text.size() == name.size() + 1 + version.size() && text.starts_with(name) && text.ends_with(version) &&
         separators.find(text[name.size()]) != std::string_view::npos;
}

}  // namespace kyr::core
