#pragma once
// A log file bounded on disk: appended to across starts, and moved aside when the next
// line would take it past its size, the moved files kept as <name>.1 (the newest) up to
// <name>.<keep>, the oldest dropped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/common/files.hpp"

namespace kyr::core::log {

inline constexpr std::uint64_t kDefaultLogFileMaxBytes = 64ULL << 20;
inline constexpr std::size_t kDefaultLogFilesKept = 5;

struct LogFileOptions {
  std::filesystem::path path;
  // 0: never moved aside. A single line longer than this still goes whole into a file
  // of its own.
  std::uint64_t max_bytes = kDefaultLogFileMaxBytes;
  std::size_t keep = kDefaultLogFilesKept;
};

// Not thread-safe: its sink serialises the writes.
class LogFile {
 public:
  // Opens the file for appending, creating it with mode 0600. Fails Open (a link at the
  // name: ELOOP) or NotRegular (a FIFO, a device...), without blocking on it.
  [[nodiscard]] static std::expected<LogFile, FileError> open(LogFileOptions options);

  LogFile(LogFile&&) noexcept = default;
  LogFile& operator=(LogFile&&) noexcept = default;

  // Appends `line` (whole, with its line end), after moving the file aside when the line
  // would take it past max_bytes. A failed write is dropped: there is nowhere left to
  // report it. When the fresh file cannot be opened, lines are dropped until a retry (at
  // most once a second) opens it.
  void write(std::string_view line);

  [[nodiscard]] const std::filesystem::path& path() const { return options_.path; }
  // Bytes in the current file as this object counts them.
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  LogFile(LogFileOptions options, UniqueFd fd, std::uint64_t size)
      : options_(std::move(options)), fd_(std::move(fd)), size_(size) {}

  void rotate();
  void reopen();

  LogFileOptions options_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::chrono::steady_clock::time_point next_reopen_{};
};

}  // namespace kyr::core::log
