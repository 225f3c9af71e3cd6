#include "core/common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>  // renameat2
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kyr::core {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

using Fd = UniqueFd;

bool write_all(int fd, const std::uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Gives the owner full access to `dir` and every directory below it, so that a
// read-only subdirectory does not stop the removal. Symbolic links are not followed.
void make_owner_writable(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) make_owner_writable(it->path());
  }
}

}  // namespace

FileResult<void> sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    return std::unexpected(FileError(FileError::Kind::SyncDirectory, dir, last_error()));
  }
  return {};
}

std::string FileError::to_string() const {
  std::string_view what;
  switch (kind_) {
    case Kind::CreateFile: what = "Failed to create file"; break;
    case Kind::Write: what = "Failed to write file"; break;
    case Kind::Sync: what = "Failed to sync file"; break;
    case Kind::Rename: what = "Failed to rename file into place"; break;
    case Kind::SyncDirectory: what = "Failed to sync directory"; break;
    case Kind::CreateDirectory: what = "Failed to create directory"; break;
    case Kind::Open: what = "Failed to open file"; break;
    case Kind::Read: what = "Failed to read file"; break;
    case Kind::NotRegular: what = "Failed to read file"; break;
    case Kind::TooLarge: what = "Failed to read file"; break;
  }
  return fmt::format("{} {}: {}", what, path_.string(), reason());
}

std::string FileError::reason() const {
  if (kind_ == Kind::TooLarge) return fmt::format("file is larger than {} bytes", limit_);
  if (kind_ == Kind::NotRegular && !code_) return "not a regular file";
  return code_.message();
}

// ---- UniqueFd ----

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// A close error on a descriptor only read from says nothing the reads did not.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

bool path_exists(const fs::path& path, FollowLinks follow) {
  struct stat st {};
  return (follow == FollowLinks::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

std::error_code create_parent_directories(const fs::path& path) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  if (dir.empty() || path_exists(dir)) return ec;
  fs::create_directories(dir, ec);
  return ec;
}

template <class Buffer>
FileResult<Buffer> read_file(const fs::path& path, FollowLinks follow) {
  const int flags = O_RDONLY | O_CLOEXEC | (follow == FollowLinks::Yes ? 0 : O_NOFOLLOW);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return std::unexpected(FileError(FileError::Kind::Open, path, last_error()));
  Buffer out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError(FileError::Kind::Read, path, last_error()));
    }
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

template FileResult<std::string> read_file(const fs::path&, FollowLinks);
template FileResult<std::vector<std::uint8_t>> read_file(const fs::path&, FollowLinks);

FileResult<RegularFile> open_regular_file(const fs::path& path, FollowLinks follow) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. O_NOCTTY:
  // a terminal named here must not become ours.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow == FollowLinks::Yes ? 0 : O_NOFOLLOW);
  Fd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(FileError(FileError::Kind::Open, path, last_error()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileError(FileError::Kind::Open, path, last_error()));
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(FileError(FileError::Kind::NotRegular, path, std::make_error_code(std::errc::is_a_directory)));
  }
  // A device (/dev/zero), FIFO or socket has no end a reader can count on.
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError(FileError::Kind::NotRegular, path, {}));
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), static_cast<unsigned>(st.st_mode & 07777)};
}

std::optional<std::string> read_kernel_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out(4096, '\0');
  ssize_t n = 0;
  do {
    n = ::read(fd, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

template <class Buffer>
FileResult<Buffer> read_file_bounded(const fs::path& path, std::uint64_t max_bytes, FollowLinks follow,
                                     unsigned* mode) {
  auto file = open_regular_file(path, follow);
  if (!file) return std::unexpected(std::move(file.error()));
  if (mode != nullptr) *mode = file->mode;
  const auto too_large = [&] {
    return std::unexpected(
        FileError(FileError::Kind::TooLarge, path, std::make_error_code(std::errc::file_too_large), max_bytes));
  };
  if (file->size > max_bytes) return too_large();
  // The size may change under us: the buffer grows to at most one byte past the
  // limit, which is enough to tell a file too large.
  const std::uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  Buffer out;
  out.resize(static_cast<std::size_t>(file->size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() > max_bytes) return too_large();
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(out.size() * 2, cap)));
    }
    const ssize_t n = ::read(file->fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError(FileError::Kind::Read, path, last_error()));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

template FileResult<std::string> read_file_bounded(const fs::path&, std::uint64_t, FollowLinks, unsigned*);
template FileResult<std::vector<std::uint8_t>> read_file_bounded(const fs::path&, std::uint64_t, FollowLinks,
                                                                 unsigned*);

FileResult<void> write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes,
                                   const AtomicWriteOptions& options) {
  fs::path tmp = options.temp_path;
  if (tmp.empty()) {
    tmp = path;
    tmp += ".tmp";
  }
  Fd fd;
  if (options.unique_temp) {
    // mkostemp creates a fresh file (O_EXCL) private to the owner; fchmod gives it `mode`.
    std::string pattern = tmp.native() + ".XXXXXX";
    fd = Fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(FileError(FileError::Kind::CreateFile, tmp, last_error()));
    tmp = std::move(pattern);
    if (::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0) {
      const std::error_code code = last_error();
      ::unlink(tmp.c_str());
      return std::unexpected(FileError(FileError::Kind::CreateFile, tmp, code));
    }
  } else {
    // A sibling left by an earlier crash, or a link planted there, is replaced rather
    // than written through: O_EXCL | O_NOFOLLOW below insist on a fresh file, which is
    // also what gives it `mode` (an existing file would keep its own bits).
    ::unlink(tmp.c_str());
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(options.mode)));
    if (!fd) return std::unexpected(FileError(FileError::Kind::CreateFile, tmp, last_error()));
  }

  // From here on the sibling is ours: remove it on every failure.
  const auto fail = [&](FileError::Kind kind, const fs::path& named) {
    const std::error_code code = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(FileError(kind, named, code));
  };
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return fail(FileError::Kind::Write, tmp);
  if (options.durable && ::fsync(fd.get()) != 0) return fail(FileError::Kind::Sync, tmp);
  // close can report a delayed write error (NFS, quota), so it is checked too.
  if (::close(fd.release()) != 0) return fail(FileError::Kind::Write, tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(FileError::Kind::Rename, path);

  if (!options.durable) return {};
  // The rename is durable only once the directory entry is on disk.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return sync_directory(dir);
}

FileResult<bool> publish_file(const fs::path& temp, const fs::path& path) {
  const auto fail = [&](FileError::Kind kind, const fs::path& named) {
    const std::error_code code = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(FileError(kind, named, code));
  };
  {
    Fd fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(FileError::Kind::Open, temp);
    if (::fsync(fd.get()) != 0) return fail(FileError::Kind::Sync, temp);
  }
  // Never over a file that appeared meanwhile: another writer's database stays whole.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) return fail(FileError::Kind::Rename, path);
    ::unlink(temp.c_str());
    return false;
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (auto synced = sync_directory(dir); !synced) return std::unexpected(std::move(synced.error()));
  return true;
}

FileResult<fs::path> move_aside_damaged(const fs::path& path) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  fs::path base = path;
  base += fmt::format(".damaged-{}", std::max<std::int64_t>(seconds, 0));
  std::error_code failure = std::make_error_code(std::errc::file_exists);
  for (int n = 1; n <= 100; ++n) {
    fs::path aside = base;
    if (n > 1) aside += fmt::format("-{}", n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL) {
      failure = last_error();
      break;
    }
    // A file system without RENAME_NOREPLACE: look first, then rename.
    if (path_exists(aside, FollowLinks::No)) continue;
    if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
    failure = last_error();
    break;
  }
  return std::unexpected(FileError(FileError::Kind::Rename, path, failure));
}

FileResult<void> write_file_atomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  return write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                           options);
}

// ---- TempDir ----

namespace {

std::mutex temp_root_mutex;
fs::path temp_root;  // guarded by temp_root_mutex

}  // namespace

void set_temp_root(fs::path dir) {
  std::lock_guard lock(temp_root_mutex);
  temp_root = std::move(dir);
}

std::error_code empty_directory(const fs::path& dir) {
  std::error_code first;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    std::error_code removed;
    fs::remove_all(entry, removed);
    if (removed) {
      // Most likely a directory inside without write or search permission.
      if (it->symlink_status(removed).type() == fs::file_type::directory) make_owner_writable(entry);
      fs::remove_all(entry, removed);
    }
    if (removed && !first) first = removed;
  }
  if (ec && !first) first = ec;
  return first;
}

FileResult<TempDir> TempDir::create(std::string_view prefix) {
  fs::path root;
  {
    std::lock_guard lock(temp_root_mutex);
    root = temp_root;
  }
  if (!root.empty()) return create_in(root, prefix);
  std::error_code ec;
  fs::path parent = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(FileError(FileError::Kind::CreateDirectory, "temporary directory", ec));
  return create_in(parent, prefix);
}

FileResult<TempDir> TempDir::create_in(const fs::path& parent, std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    return std::unexpected(FileError(FileError::Kind::CreateDirectory, parent / std::string(prefix),
                                     std::make_error_code(std::errc::invalid_argument)));
  }
  std::string pattern = (parent / std::string(prefix)).string() + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    return std::unexpected(FileError(FileError::Kind::CreateDirectory, pattern, last_error()));
  }
  return TempDir(fs::path(buffer.data()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

fs::path TempDir::release() { return std::exchange(path_, {}); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    // Most likely a directory inside without write or search permission.
    make_owner_writable(path_);
    fs::remove_all(path_, ec);
  }
  path_.clear();
}

}  // namespace kyr::core
