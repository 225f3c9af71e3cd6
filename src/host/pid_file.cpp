#include "host/pid_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace kyr::host {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::optional<pid_t> read_pid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end != buf + n || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::string PidFileError::to_string() const {
  switch (kind_) {
    case Kind::Write:
    case Kind::NotRegular: return fmt::format("Failed to write PID file at {}", path_.native());
    case Kind::Locked: {
      const auto dir = path_.parent_path();
      return fmt::format("Another host is already running with data directory {}",
                         dir.empty() ? std::string(".") : dir.native());
    }
  }
  return {};
}

core::ErrorChain PidFileError::to_chain() const {
  core::ErrorChain chain(to_string());
  switch (kind_) {
    case Kind::Write: chain.caused_by(code_.message()); break;
    case Kind::NotRegular:
      chain.caused_by(fmt::format("{} is a link or not a regular file; remove it if no host is running", path_.native()));
      break;
    case Kind::Locked:
      chain.caused_by(holder_ ? fmt::format("{} is locked by the running process {}", path_.native(), *holder_)
                              : fmt::format("{} is locked by a running process", path_.native()));
      break;
  }
  return chain;
}

core::ResultOf<PidFile, PidFileError> PidFile::acquire(std::filesystem::path path) {
  const auto write_error = [&](std::error_code code) { return core::fail(PidFileError(PidFileError::Kind::Write, path, code)); };
  const auto not_regular = [&] { return core::fail(PidFileError(PidFileError::Kind::NotRegular, path, {})); };
  for (;;) {
    // Not O_TRUNC: the file may belong to a live host whose id must stay readable.
    // O_NOFOLLOW and O_NONBLOCK: a planted link is refused, a planted FIFO does not hang.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      const auto code = last_error();
      struct stat entry{};
      if (code == std::errc::too_many_symbolic_link_levels && ::lstat(path.c_str(), &entry) == 0 &&
          S_ISLNK(entry.st_mode)) {
        return not_regular();
      }
      return write_error(code);
    }
    struct stat opened{};
    if (::fstat(fd, &opened) != 0) {
      const auto code = last_error();
      ::close(fd);
      return write_error(code);
    }
    if (!S_ISREG(opened.st_mode)) {
      ::close(fd);
      return not_regular();
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const auto code = last_error();
      const auto holder = read_pid(fd);
      ::close(fd);
      if (code == std::errc::operation_would_block) {
        return core::fail(PidFileError(PidFileError::Kind::Locked, path, code, holder));
      }
      return write_error(code);
    }
    // The previous holder may have removed the file between our open and our lock; a
    // lock on that unlinked file guards nothing, so start again on the new one.
    struct stat by_path{};
    if (::lstat(path.c_str(), &by_path) != 0 || opened.st_ino != by_path.st_ino || opened.st_dev != by_path.st_dev) {
      ::close(fd);
      continue;
    }
    // A second name (a hard link) would let the write reach a file elsewhere.
    if (by_path.st_nlink != 1) {
      ::close(fd);
      return not_regular();
    }
    // One an older host left open to others is the owner's alone from now on.
    if ((by_path.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
    const auto text = fmt::format("{}", ::getpid());
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      const auto code = errno != 0 ? last_error() : std::make_error_code(std::errc::io_error);
      ::close(fd);
      return write_error(code);
    }
    return PidFile(std::move(path), fd);
  }
}

PidFile::PidFile(PidFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

PidFile& PidFile::operator=(PidFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PidFile::~PidFile() { close(); }

void PidFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::ResultOf<bool, std::error_code> PidFile::remove() {
  if (fd_ < 0) return false;
  // Only the file this host wrote: a name that now leads elsewhere is another's.
  struct stat held{};
  struct stat by_path{};
  if (::fstat(fd_, &held) != 0 || ::lstat(path_.c_str(), &by_path) != 0 || held.st_ino != by_path.st_ino ||
      held.st_dev != by_path.st_dev) {
    close();
    return false;
  }
  bool removed = true;
  if (::unlink(path_.c_str()) != 0) {
    const auto code = last_error();
    if (code != std::errc::no_such_file_or_directory) return core::fail(code);
    removed = false;
  }
  close();
  return removed;
}

}  // namespace kyr::host
