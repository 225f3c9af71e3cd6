#pragma once
// Splitting a path given as text (an archive entry name, a configured path) into
// its components, and joining components back, without touching the file system.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::core {

// The components of `path` between any of `separators`; empty and "." components
// are dropped, ".." is kept for the caller to judge. The views point into `path`.
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path,
                                                            std::string_view separators = "/");

// The components joined with '/': a relative path.
[[nodiscard]] std::string join_components(std::span<const std::string_view> components);

}  // namespace kyr::core
