/*
 * Creates key files and a data directory without ever replacing a key that is there. init_data_dir
 * makes the directory and, when master.key is missing, calls generate_key_file, which turns random
 * bytes into hex text and hands it to write_new_file. That one function owns the descriptor, and
 * failures travel up as plain text for the command line to print.
 */
#include "cli/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "core/security/crypto_random.hpp"

namespace kyr::cli {

namespace fs = std::filesystem;

namespace {

std::string os_text(int code) { return std::strerror(code); }

}  // namespace

TextResult<void> write_new_file(const fs::path& path, std::string_view text, unsigned mode) {
  // O_EXCL refuses any existing name, a dangling link included.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        static_cast<mode_t>(mode));
  if (fd < 0) {
    // Saved at once, since the formatting below may change errno.
    const int code = errno;
    if (code == EEXIST) return core::fail(fmt::format("Refusing to overwrite existing file {}", path.native()));
    return core::fail(fmt::format("Failed to create {}: {}", path.native(), os_text(code)));
  }
  std::string_view rest = text;
  int code = 0;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes for a non-empty rest counts as EIO, which keeps the loop from spinning
    // forever.
    if (n <= 0) {
      code = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  // The descriptor is closed on failure too, but the first error is the one reported.
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    ::unlink(path.c_str());
    return core::fail(fmt::format("Failed to write {}: {}", path.native(), os_text(code)));
  }
  return {};
}

TextResult<void> generate_key_file(const fs::path& path) {
  auto bytes = core::security::random_array<32>();
  if (!bytes) return core::fail(bytes.error().to_string());
  std::string text = core::hex_encode(*bytes) + "\n";
  std::fill(bytes->begin(), bytes->end(), 0);
  auto written = write_new_file(path, text, 0600);
  std::fill(text.begin(), text.end(), '\0');
  return written;
}

TextResult<DataDirInit> init_data_dir(const fs::path& given) {
  // "dir/" names "dir": its parents are made as usual, the directory itself 0700.
  fs::path data_dir = given.lexically_normal();
  // For "keys/" the normal form has no file name, so the parent "keys" is taken. "/" has no
  // relative part and stays as it is.
  if (!data_dir.has_filename() && data_dir.has_relative_path()) data_dir = data_dir.parent_path();
  DataDirInit out{.master_key = data_dir / "master.key"};
  if (data_dir.has_parent_path() && !data_dir.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(data_dir.parent_path(), ec);
    if (ec) return core::fail(fmt::format("Failed to create {}: {}", data_dir.parent_path().native(), ec.message()));
  }
  // Trying mkdir first, rather than looking first, tells a directory made here from one that was
  // already there.
  if (::mkdir(data_dir.c_str(), 0700) == 0) {
    out.created_directory = true;
  } else if (errno != EEXIST) {
    return core::fail(fmt::format("Failed to create {}: {}", data_dir.native(), os_text(errno)));
  } else if (std::error_code ec; !fs::is_directory(data_dir, ec)) {
    return core::fail(fmt::format("{} exists and is not a directory", data_dir.native()));
  }
  if (core::path_exists(out.master_key, core::FollowLinks::No)) return out;
  if (auto made = generate_key_file(out.master_key); !made) return core::fail(std::move(made.error()));
  out.created_key = true;
  return out;
}

}  // namespace kyr::cli
