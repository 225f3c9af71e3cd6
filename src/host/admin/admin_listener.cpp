#include "host/admin/admin_listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::host {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

AdminListenerError error(AdminListenerError::Kind kind, std::string text) { return {kind, std::move(text)}; }

// Whether a process accepts connections on the socket file at `path`: a refused
// connection means a socket left by a process that is gone. Anything else (accepted,
// backlog full, no access) is not known to be dead, and such a socket is left alone.
std::optional<std::string> live_listener(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;  // cannot be reached by name either
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fmt::format("cannot tell whether a host is listening on {}: {}", path, errno_text(errno));
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  const int why = rc == 0 ? 0 : errno;
  ::close(fd);
  if (why == ECONNREFUSED || why == ENOENT) return std::nullopt;
  if (why == 0 || why == EAGAIN || why == EINPROGRESS) return fmt::format("another host is listening on {}", path);
  return fmt::format("cannot tell whether a host is listening on {}: {}", path, errno_text(why));
}

// Takes away what a failed bind left: the socket and, once bound, its file.
void discard(stream_protocol::acceptor& acceptor, const std::string& path, bool bound) {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (bound) ::unlink(path.c_str());
}

}  // namespace

AdminListener::AdminListener(Acceptor acceptor, std::string path, dev_t device, ino_t inode)
    : acceptor_(std::move(acceptor)), path_(std::move(path)), device_(device), inode_(inode) {}

AdminListener::~AdminListener() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  // Only our own file: a later listener may have been bound at the same name.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) ::unlink(path_.c_str());
}

core::ResultOf<std::shared_ptr<AdminListener>, AdminListenerError> AdminListener::bind(
    const asio::any_io_executor& executor, const std::filesystem::path& path) {
  using Kind = AdminListenerError::Kind;
  const std::string& native = path.native();
  KYR_LOG_DEBUG(kAirlockIpcTarget, fmt::format("Creating IPC listener at path: {}", path.string()));
  // Checked before any file call, which would see the path cut at the zero byte.
  if (native.find('\0') != std::string::npos) {
    return core::fail(error(Kind::InvalidPath, "filesystem paths cannot contain interior nuls"));
  }

  struct stat st {};
  if (::lstat(native.c_str(), &st) == 0) {
    KYR_LOG_DEBUG(kAirlockIpcTarget, fmt::format("Removing stale socket file: {}", path.string()));
    if (S_ISSOCK(st.st_mode)) {
      if (auto live = live_listener(native)) return core::fail(error(Kind::RemoveStale, std::move(*live)));
    }
    if (::unlink(native.c_str()) != 0 && errno != ENOENT) {
      return core::fail(error(Kind::RemoveStale, errno_text(errno)));
    }
  }

  if (native.size() >= sizeof(sockaddr_un::sun_path)) {
    return core::fail(error(Kind::Bind, errno_text(ENAMETOOLONG)));
  }
  // Not inherited by the module processes the host starts.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(error(Kind::Bind, errno_text(errno)));
  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return core::fail(error(Kind::Bind, ec.message()));
  }
  acceptor.bind(stream_protocol::endpoint(native), ec);
  if (ec) {
    discard(acceptor, native, false);
    return core::fail(error(Kind::Bind, ec.message()));
  }
  // Private before it listens: until listen() every connection attempt is refused, so
  // nobody else can get in between bind and chmod.
  if (::chmod(native.c_str(), 0600) != 0) {
    const int why = errno;
    discard(acceptor, native, true);
    return core::fail(error(Kind::Bind, errno_text(why)));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    discard(acceptor, native, true);
    return core::fail(error(Kind::Bind, ec.message()));
  }
  KYR_LOG_INFO(kAirlockIpcTarget, fmt::format("IPC listener created at: {}", path.string()));

  if (::lstat(native.c_str(), &st) != 0) {
    discard(acceptor, native, true);
    return core::fail(error(Kind::SocketMissing, errno_text(errno)));
  }
  return std::shared_ptr<AdminListener>(new AdminListener(std::move(acceptor), native, st.st_dev, st.st_ino));
}

}  // namespace kyr::host
