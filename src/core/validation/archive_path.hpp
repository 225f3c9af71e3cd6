#pragma once
// The entry-path rule every path taken from a bundle or a manifest obeys. Looks only at
// the text, never at the file system.
#include <string_view>

#include "core/errors/core_error.hpp"

namespace kyr::core {

// Fails with CoreError::InvalidPath carrying the path and the reason.
Result<void> validate_archive_path(std::string_view path);

// The reason validate_archive_path would give, or empty when the path is accepted;
// for callers that report the reason in an error of their own.
std::string_view archive_path_violation(std::string_view path);

}  // namespace kyr::core
