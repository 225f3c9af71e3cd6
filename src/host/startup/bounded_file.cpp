#include "host/startup/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/formats/utf8.hpp"

namespace kyr::host {

namespace {

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

core::ResultOf<std::string, std::string> read_text_file_bounded(const std::filesystem::path& path,
                                                                 std::size_t max_bytes) {
  // O_NONBLOCK: a FIFO planted at the name must not hang start-up.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return core::fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(os_error(errno));
  if (S_ISDIR(st.st_mode)) return core::fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return core::fail(std::string("not a regular file"));
  const std::string too_large = fmt::format("file is larger than {} bytes", max_bytes);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return core::fail(too_large);

  // The size may change under us: read at most one byte past the cap to notice.
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() > max_bytes) return core::fail(too_large);
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(os_error(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  if (!core::is_valid_utf8(out)) return core::fail(std::string("stream did not contain valid UTF-8"));
  return out;
}

}  // namespace kyr::host
