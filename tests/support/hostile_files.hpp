#pragma once
// What an attacker plants where a reader expects a small regular file: each must be
// refused at once, never waited on and never read without bound.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kyr::test {

enum class HostileFile { Fifo, DevZeroLink, Directory, Oversized };

inline constexpr std::array kHostileFiles{HostileFile::Fifo, HostileFile::DevZeroLink, HostileFile::Directory,
                                          HostileFile::Oversized};

inline std::string_view hostile_file_name(HostileFile kind) {
  switch (kind) {
    case HostileFile::Fifo: return "fifo";
    case HostileFile::DevZeroLink: return "link to /dev/zero";
    case HostileFile::Directory: return "directory";
    case HostileFile::Oversized: return "oversized file";
  }
  return "?";
}

// Replaces whatever is at `path`. The oversized file is sparse, `size` bytes long.
inline void plant_hostile_file(const std::filesystem::path& path, HostileFile kind, std::uint64_t size) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  switch (kind) {
    case HostileFile::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; break;
    case HostileFile::DevZeroLink: std::filesystem::create_symlink("/dev/zero", path); break;
    case HostileFile::Directory: std::filesystem::create_directory(path); break;
    case HostileFile::Oversized:
      {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fclose(f);
      }
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
      break;
  }
}

}  // namespace kyr::test
