#pragma once
// File helpers: reading a whole file, atomic replacement of a file's content and a
// self-removing temporary directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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
    NotRegular,       // a file to read is a directory (EISDIR), FIFO, device or socket
    TooLarge,         // a file to read holds more than the reader's limit (EFBIG)
  };

  FileError(Kind kind, std::filesystem::path path, std::error_code code, std::uint64_t limit = 0)
      : kind_(kind), path_(std::move(path)), code_(code), limit_(limit) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::error_code code() const { return code_; }
  // Why, without the path: the system's text, "not a regular file" or "file is larger
  // than {limit} bytes".
  [[nodiscard]] std::string reason() const;
  // e.g. "Failed to create file /data/x.tmp: No such file or directory"
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  std::filesystem::path path_;
  std::error_code code_;
  std::uint64_t limit_;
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

// The first 4 KiB of a kernel file (procfs, cgroupfs) in one read, no link followed:
// such files hand out their lines whole, and the lines wanted come first. Nothing when
// it cannot be opened or read.
[[nodiscard]] std::optional<std::string> read_kernel_file(const std::filesystem::path& path);

// An open file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
};

// Opens a file whose name or content comes from outside, for reading: never blocks on
// a FIFO or a device (O_NONBLOCK), and refuses anything but a regular file before a
// byte is read. With FollowLinks::No a link at the name fails Open with ELOOP.
[[nodiscard]] FileResult<RegularFile> open_regular_file(const std::filesystem::path& path,
                                                        FollowLinks follow = FollowLinks::No);

// The whole content of a regular file of at most `max_bytes` (opened as by
// open_regular_file). A file that grows past the limit while read fails TooLarge too:
// at most `max_bytes + 1` bytes are ever read. `mode`, when given, receives the
// permission bits seen at open.
template <class Buffer = std::string>
[[nodiscard]] FileResult<Buffer> read_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                   FollowLinks follow = FollowLinks::No, unsigned* mode = nullptr);
extern template FileResult<std::string> read_file_bounded(const std::filesystem::path&, std::uint64_t, FollowLinks,
                                                          unsigned*);
extern template FileResult<std::vector<std::uint8_t>> read_file_bounded(const std::filesystem::path&, std::uint64_t,
                                                                        FollowLinks, unsigned*);

struct AtomicWriteOptions {
  // The sibling written first; empty: `path` with ".tmp" appended.
  std::filesystem::path temp_path;
  // Permission bits of the new file (less the umask; with `unique_temp`, exactly).
  unsigned mode = 0644;
  // The sibling gets a fresh unique name (`temp_path` or `path.tmp`, then a random
  // suffix), so that writers in several processes never share one.
  bool unique_temp = false;
  // false: neither the file nor the directory is synced. Readers still see the old or
  // the new content while the system runs; after a power cut the file may be missing or
  // empty. For caches rewritten on every start.
  bool durable = true;
};

// Replaces the content of `path` so that a reader sees the old or the new file, never
// a part: writes a fresh temporary sibling, syncs it, renames it over `path` and syncs
// the directory (the syncs only when `durable`). A sibling left by an earlier crash, or a
// link planted at its name, is removed first, so the new file always gets `mode`. On
// failure before the rename, the sibling is removed and `path` is untouched.
FileResult<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                   const AtomicWriteOptions& options = {});
FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   const AtomicWriteOptions& options = {});

// Gives a finished file its final name: syncs `temp`, renames it to `path` unless
// something is there already, and syncs the directory. Answers false when `path` was
// taken (then `temp` is removed and `path` left alone). On a failure `temp` is removed.
FileResult<bool> publish_file(const std::filesystem::path& temp, const std::filesystem::path& path);

// Renames whatever is at `path` (a file, a link, a directory) to the free sibling name
// `<name>.damaged-<seconds since the epoch>`, then `-2`, `-3` ... when that is taken,
// never over an entry; answers the new path. Keeps a damaged file for a look later while
// its name is made again. Rename on failure.
FileResult<std::filesystem::path> move_aside_damaged(const std::filesystem::path& path);

// Makes the entries of `dir` durable (fsync of the directory); SyncDirectory on failure.
FileResult<void> sync_directory(const std::filesystem::path& dir);

// Removes everything inside `dir`, keeping `dir` itself: links are removed, never
// followed, and read-only subdirectories go too. Returns the first error, if any.
std::error_code empty_directory(const std::filesystem::path& dir);

// The directory TempDir::create() uses from now on, in place of the system's ($TMPDIR
// or /tmp); empty restores the system's. The host points it at its data directory's
// tmp/, which it empties at start-up: what a crash leaves there does not pile up.
void set_temp_root(std::filesystem::path dir);

// A uniquely named directory (mode 0700) removed with all its content when the guard
// is destroyed, including read-only subdirectories. Symbolic links inside are removed,
// never followed.
class TempDir {
 public:
  // Creates <parent>/<prefix>XXXXXX; without a parent, under the temp root (see
  // set_temp_root) or else the system temporary directory ($TMPDIR or /tmp).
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
