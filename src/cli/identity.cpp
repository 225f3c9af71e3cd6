/*
 * Keeps the operator's Ed25519 identity as two hex files in a directory under the home.
 * `init_identity` makes the directory private, generates a key and writes the secret seed, then
 * the public key; `load_identity` reads the seed back through `read_private_hex_file` and rebuilds
 * the key from it. The public file is never read here, so the secret file alone decides which
 * identity is loaded.
 */
#include "cli/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"

namespace kyr::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPrivateFileSize = 4096;
constexpr std::string_view kBlanks = " \t\r\n";

std::string os_text(int code) { return std::strerror(code); }

// Creates `dir` with mode 0700, or makes an existing directory 0700.
TextResult<void> private_directory(const fs::path& dir) {
  // Creating first and looking only on EEXIST avoids a gap between a check and the creation. One
  // level is made, so the parent must exist.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return core::fail(fmt::format("Failed to create {}: {}", dir.native(), os_text(errno)));
  struct stat st {};
  // `lstat` does not follow a link, so a symbolic link to a directory is refused as no directory.
  if (::lstat(dir.c_str(), &st) != 0) return core::fail(fmt::format("Failed to inspect {}: {}", dir.native(), os_text(errno)));
  if (!S_ISDIR(st.st_mode)) return core::fail(fmt::format("{} exists and is not a directory", dir.native()));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return core::fail(fmt::format("Failed to restrict {} to its owner: {}", dir.native(), os_text(errno)));
  }
  return {};
}

}  // namespace

IdentityFiles identity_files(const fs::path& home) {
  const fs::path dir = home / ".kyr";
  return {dir, dir / "identity", dir / "identity.pub"};
}

TextResult<std::string> read_private_hex_file(const fs::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO without a writer, which the file type check below then rejects.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return core::fail(fmt::format("Failed to open {}: {}", path.native(), os_text(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Inspects the open descriptor, not the path, so the checks apply to the very file that is read.
  if (::fstat(fd, &st) != 0) return core::fail(fmt::format("Failed to inspect {}: {}", path.native(), os_text(errno)));
  if (!S_ISREG(st.st_mode)) return core::fail(fmt::format("{} is not a regular file", path.native()));
  // Any group or other bit is enough to refuse: 0640 leaves 040, while 0600 and 0400 leave zero
  // and pass.
  if ((st.st_mode & 077) != 0) {
    return core::fail(fmt::format("{} is accessible by group or others (mode {:04o}); restrict it with: chmod 600 {}",
                                  path.native(), st.st_mode & 07777, path.native()));
  }
  std::string text;
  std::array<char, 1024> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(fmt::format("Failed to read {}: {}", path.native(), os_text(errno)));
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    // Tested after each chunk, so a file that keeps growing cannot fill memory: at most 4096 +
    // 1024 bytes are held before the refusal.
    if (text.size() > kMaxPrivateFileSize) return core::fail(fmt::format("{} is too large", path.native()));
  }
  const auto first = text.find_first_not_of(kBlanks);
  // A blank file is a success with empty text; judging the content is left to the caller.
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

TextResult<core::security::Ed25519SigningKey> load_identity(const fs::path& home) {
  const IdentityFiles files = identity_files(home);
  auto text = read_private_hex_file(files.secret);
  if (!text) return core::fail(std::move(text.error()));
  auto seed = core::hex_decode(*text);
  // The length check matters as much as the decoding: valid hex of another length, or an empty
  // file, is no seed.
  if (!seed || seed->size() != core::security::kEd25519SeedLen) {
    return core::fail(fmt::format("{} does not hold a 32-byte hex seed; run: kyr identity init --force",
                                  files.secret.native()));
  }
  auto key = core::security::Ed25519SigningKey::from_seed(*seed);
  // Comes before the check of `key`, so the seed buffer is cleared on the failing path too.
  std::fill(seed->begin(), seed->end(), 0);
  if (!key) return core::fail(key.error().to_string());
  return std::move(*key);
}

TextResult<core::security::Ed25519SigningKey> init_identity(const fs::path& home, bool force) {
  const IdentityFiles files = identity_files(home);
  // Replacing the seed would lose the old identity, so this check comes before anything is created
  // or changed.
  if (!force && core::path_exists(files.secret, core::FollowLinks::No)) {
    return core::fail(fmt::format("Identity already exists at {} (use --force to replace it)", files.secret.native()));
  }
  if (auto dir = private_directory(files.dir); !dir) return core::fail(std::move(dir.error()));
  auto key = core::security::Ed25519SigningKey::generate();
  if (!key) return core::fail(key.error().to_string());
  std::string secret = core::hex_encode(key->seed()) + "\n";
  // The temporary sibling gets the final mode from the start: the seed is never readable
  // by others, not even for a moment.
  auto written = core::write_file_atomic(files.secret, secret, {.temp_path = files.dir / "identity.tmp", .mode = 0600});
  std::fill(secret.begin(), secret.end(), '\0');
  if (!written) return core::fail(written.error().to_string());
  const std::string public_text = core::hex_encode(key->public_key().bytes()) + "\n";
  auto written_pub =
      core::write_file_atomic(files.public_key, public_text, {.temp_path = files.dir / "identity.pub.tmp", .mode = 0644});
  // By now the secret file is already in place, so a failure here concerns the public file alone.
  if (!written_pub) return core::fail(written_pub.error().to_string());
  return std::move(*key);
}

}  // namespace kyr::cli
