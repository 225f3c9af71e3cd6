#pragma once
// File helpers: reading a whole file, atomic replacement of a file's content and a
// self-removing temporary directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kyr::core {

class FileError {
 public:
  enum class Kind {
    CreateFile,       // the .tmp sibling could not be created
    Write,            // writing or closing the .tmp sibling failed
    Sync,             // fsync of the written file failed
    Rename,           // the .tmp sibling could not replace the final name
    SyncDirectory,    // the new name is in place but the directory could not be synced
    CreateDirectory,  // a temporary directory could not be created
    Open,             // a file to read could not be opened
    Read,             // reading an opened file failed
  };

  FileError(Kind kind, std::filesystem::path path, std::error_code code)
      : kind_(kind), path_(std::move(path)), code_(code) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::error_code code() const { return code_; }
  // e.g. "Failed to create file /data/x.tmp: No such file or directory"
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  std::filesystem::path path_;
  std::error_code code_;
};

template <class T>
using FileResult = std::expected<T, FileError>;

// Whether a link at the final component of a path is followed, or taken as itself.
enum class FollowLinks : bool { No, Yes };

// Whether anything is at `path`; with FollowLinks::No a dangling link counts.
[[nodiscard]] bool path_exists(const std::filesystem::path& path, FollowLinks follow = FollowLinks::Yes);

// Creates the directory `path` lies in, with its missing ancestors (mode 0777 less the
// umask), unless it can be stat'ed or `path` names none.
[[nodiscard]] std::error_code create_parent_directories(const std::filesystem::path& path);

// The whole content of the file at `path` (std::string or std::vector<std::uint8_t>),
// with ordinary blocking calls. Fails with Open (with FollowLinks::No, a link at the
// name gives ELOOP) or Read (a directory gives EISDIR).
template <class Buffer = std::string>
[[nodiscard]] FileResult<Buffer> read_file(const std::filesystem::path& path, FollowLinks follow = FollowLinks::Yes);
extern template FileResult<std::string> read_file(const std::filesystem::path&, FollowLinks);
extern template FileResult<std::vector<std::uint8_t>> read_file(const std::filesystem::path&, FollowLinks);

struct AtomicWriteOptions {
  // The sibling written first; empty: `path` with ".tmp" appended.
  std::filesystem::path temp_path;
  // Permission bits of the new file (less the umask).
  unsigned mode = 0644;
};

// Replaces the content of `path` so that a reader sees the old or the new file, never
// a part: writes a fresh temporary sibling, syncs it, renames it over `path` and syncs
// the directory. A sibling left by an earlier crash, or a link planted at its name, is
// removed first, so the new file always gets `mode`. On failure before the rename, the
// sibling is removed and `path` is untouched.
FileResult<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                   const AtomicWriteOptions& options = {});
FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   const AtomicWriteOptions& options = {});

// A uniquely named directory (mode 0700) removed with all its content when the guard
// is destroyed, including read-only subdirectories. Symbolic links inside are removed,
// never followed.
class TempDir {
 public:
  // Creates <parent>/<prefix>XXXXXX; without a parent, under the system temporary
  // directory ($TMPDIR or /tmp).
  static FileResult<TempDir> create(std::string_view prefix = "kyr-");
  static FileResult<TempDir> create_in(const std::filesystem::path& parent, std::string_view prefix = "kyr-");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Empty once released or moved from.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Keeps the directory: the guard forgets it and returns its path.
  std::filesystem::path release();

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace kyr::core
