#pragma once
// Reading a small text file whole, with a cap on its size: for files start-up reads
// from places others may write to (the home directory, the data directory).
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/common/result.hpp"

namespace kyr::host {

// The file's content as UTF-8 text. Fails with the system's error text, "file is
// larger than {max} bytes" or "stream did not contain valid UTF-8".
[[nodiscard]] core::ResultOf<std::string, std::string> read_text_file_bounded(const std::filesystem::path& path,
                                                                              std::size_t max_bytes);

}  // namespace kyr::host
