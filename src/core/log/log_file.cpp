#include "core/log/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kyr::core::log {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kReopenRetry{1};

struct Opened {
  UniqueFd fd;
  std::uint64_t size = 0;
};

std::expected<Opened, FileError> open_append(const fs::path& path) {
  // Never through a link, and never a FIFO (which would block or fail the open) or a
  // device: only a regular file the host owns.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                     0600));
  if (!fd) return std::unexpected(FileError(FileError::Kind::Open, path, std::error_code(errno, std::generic_category())));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(FileError(FileError::Kind::Open, path, std::error_code(errno, std::generic_category())));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError(FileError::Kind::NotRegular, path, {}));
  return Opened{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

fs::path numbered(const fs::path& path, std::size_t n) {
  fs::path out = path;
  out += "." + std::to_string(n);
  return out;
}

}  // namespace

std::expected<LogFile, FileError> LogFile::open(LogFileOptions options) {
  auto opened = open_append(options.path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return LogFile(std::move(options), std::move(opened->fd), opened->size);
}

void LogFile::write(std::string_view line) {
  if (!fd_) reopen();
  const std::uint64_t max = options_.max_bytes;
  if (fd_ && max > 0 && size_ > 0 && (size_ >= max || line.size() > max - size_)) rotate();
  if (!fd_) return;
  const char* at = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_.get(), at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

void LogFile::rotate() {
  const fs::path& path = options_.path;
  bool moved = false;
  if (options_.keep == 0) {
    moved = ::unlink(path.c_str()) == 0;
  } else {
    // The oldest is replaced by the one before it; a missing one leaves a gap.
    for (std::size_t n = options_.keep; n > 1; --n) (void)::rename(numbered(path, n - 1).c_str(), numbered(path, n).c_str());
    moved = ::rename(path.c_str(), numbered(path, 1).c_str()) == 0;
  }
  if (!moved) {
    // Kept in place, the file would grow without end: it starts over instead.
    if (::ftruncate(fd_.get(), 0) == 0) size_ = 0;
    return;
  }
  fd_ = UniqueFd();
  size_ = 0;
  next_reopen_ = {};
  reopen();
}

void LogFile::reopen() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_reopen_) return;
  auto opened = open_append(options_.path);
  if (!opened) {
    next_reopen_ = now + kReopenRetry;
    return;
  }
  fd_ = std::move(opened->fd);
  size_ = opened->size;
}

}  // namespace kyr::core::log
