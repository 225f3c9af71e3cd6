#pragma once
// kyr.pid: the process id in decimal digits with no line end, held under an exclusive
// lock for the life of the host so that a second host cannot share the data directory.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/common/result.hpp"

namespace kyr::host {

class PidFileError {
 public:
  enum class Kind {
    // Opening, locking or writing the file failed.
    Write,
    // Another live process holds the lock.
    Locked,
    // The path names a link, a second name of a file, or something other than a
    // regular file: writing there would change a file the host does not own.
    NotRegular,
  };

  PidFileError(Kind kind, std::filesystem::path path, std::error_code code, std::optional<pid_t> holder = {})
      : kind_(kind), path_(std::move(path)), code_(code), holder_(holder) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::error_code code() const { return code_; }
  // The process id found in a locked file, when it could be read.
  [[nodiscard]] std::optional<pid_t> holder() const { return holder_; }
  [[nodiscard]] std::string to_string() const;
  // The report form: the outermost message and its cause.
  [[nodiscard]] core::ErrorChain to_chain() const;

 private:
  Kind kind_;
  std::filesystem::path path_;
  std::error_code code_;
  std::optional<pid_t> holder_;
};

class PidFile {
 public:
  // Creates or opens the file without truncating it, takes the lock without waiting,
  // then replaces the content with this process's id and makes the file 0600. No
  // directory is created. Refuses a symbolic link, a file with more than one name, and
  // anything but a regular file.
  [[nodiscard]] static core::ResultOf<PidFile, PidFileError> acquire(std::filesystem::path path);

  PidFile(PidFile&& other) noexcept;
  PidFile& operator=(PidFile&& other) noexcept;
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  // Releases the lock; the file stays on disk (remove() takes it).
  ~PidFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Removes the file while still holding the lock, then releases it. An entry that is
  // already gone or is no longer the file this object wrote (it is left alone), and a
  // second call, give false; otherwise true.
  core::ResultOf<bool, std::error_code> remove();

 private:
  PidFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void close() noexcept;

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace kyr::host
