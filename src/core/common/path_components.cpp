#include "core/common/path_components.hpp"

namespace kyr::core {

std::vector<std::string_view> path_components(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string join_components(std::span<const std::string_view> components) {
  std::string out;
  for (const auto part : components) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace kyr::core
