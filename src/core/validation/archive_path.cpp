#include "core/validation/archive_path.hpp"

#include "core/formats/utf8.hpp"

namespace kyr::core {

std::string_view archive_path_violation(std::string_view path) {
  if (path.empty()) return "path is empty";
  if (path.front() == '/') return "absolute paths not allowed";
  // The second whole character, whatever the first one is: "C:", "1:" and "é:" alike.
  std::size_t first = utf8_sequence_length(path, 0);
  if (first == 0) first = 1;  // a malformed lead byte counts as one character
  if (first < path.size() && path[first] == ':') return "absolute paths not allowed (Windows drive letter)";
  if (path.find('\0') != std::string_view::npos) return "null byte not allowed";
  if (path.find("..") != std::string_view::npos) return "parent directory traversal not allowed";
  if (path.find('\\') != std::string_view::npos) return "backslash not allowed (use forward slash)";
  return {};
}

Result<void> validate_archive_path(std::string_view path) {
  const std::string_view reason = archive_path_violation(path);
  if (reason.empty()) return {};
  return std::unexpected(CoreError::invalid_path(std::string(path), std::string(reason)));
}

}  // namespace kyr::core
