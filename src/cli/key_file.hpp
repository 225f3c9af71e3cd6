#pragma once
// The host's master key file and a fresh data directory holding one.
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/identity.hpp"

namespace kyr::cli {

// Writes `text` to a new file of `mode` (less the umask), synced. Refused when anything
// (a link included) is already at `path`; a failed write leaves no file.
[[nodiscard]] TextResult<void> write_new_file(const std::filesystem::path& path, std::string_view text, unsigned mode);

// Writes 32 random bytes as 64 hex digits and a line feed to a new file of mode 0600.
// Refused when anything (a link included) is already at `path`.
[[nodiscard]] TextResult<void> generate_key_file(const std::filesystem::path& path);

struct DataDirInit {
  std::filesystem::path master_key;
  bool created_directory = false;
  bool created_key = false;  // false: an existing master.key was kept
};

// Creates `data_dir` (mode 0700, missing parents as usual) unless it exists, and its
// master.key unless one exists.
[[nodiscard]] TextResult<DataDirInit> init_data_dir(const std::filesystem::path& data_dir);

}  // namespace kyr::cli
