#include "core/runtime/process/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/async/race.hpp"
#include "core/formats/utf8.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSocketName = "ipc.sock";

// The directory must be ours alone: made now, or already there as our own 0700 directory.
Result<bool> private_directory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  const int error = errno;
  struct stat st {};
  if (error == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0) {
    return false;
  }
  return fail(CoreError::configuration(fmt::format("Socket directory {} is not private: {}", dir,
                                                   error == EEXIST ? "it exists and is not ours alone"
                                                                   : std::strerror(error))));
}

}  // namespace

std::string new_ipc_socket_path() {
  return fmt::format("/tmp/kyr-module-{}/{}", Uuid::new_v4().to_string(), kSocketName);
}

IpcListener::IpcListener(stream_protocol::acceptor acceptor, std::string socket_path, bool owns_directory)
    : acceptor_(std::make_unique<stream_protocol::acceptor>(std::move(acceptor))),
      socket_path_(std::move(socket_path)),
      owns_directory_(owns_directory) {}

IpcListener::IpcListener(IpcListener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)),
      socket_path_(std::move(other.socket_path_)),
      owns_directory_(std::exchange(other.owns_directory_, false)) {}

IpcListener::~IpcListener() {
  if (!acceptor_) return;
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  ::unlink(socket_path_.c_str());
  if (owns_directory_) ::rmdir(fs::path(socket_path_).parent_path().c_str());
}

asio::awaitable<Result<IpcListener>> create_ipc_listener(std::string socket_path) {
  KYR_LOG_DEBUG(kIpcLogTarget, "Creating IPC listener", {{"socket_path", lossy_utf8(socket_path)}});
  if (socket_path.find('\0') != std::string::npos) {
    co_return fail(CoreError::configuration(fmt::format("Invalid socket path {}: {}", lossy_utf8(socket_path),
                                                        "filesystem paths cannot contain interior nuls")));
  }
  const fs::path path(socket_path);
  bool owns_directory = false;
  if (path.has_parent_path()) {
    auto made = private_directory(path.parent_path().string());
    if (!made) co_return fail(std::move(made.error()));
    owns_directory = *made;
  }
  struct stat st {};
  if (::stat(socket_path.c_str(), &st) == 0 && ::unlink(socket_path.c_str()) != 0) {
    co_return fail(CoreError::configuration(
        fmt::format("Failed to remove existing socket file {}: {}", socket_path, std::strerror(errno))));
  }
  const auto executor = co_await asio::this_coro::executor;
  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(stream_protocol(), ec);
  // The endpoint throws for a path longer than a socket address holds.
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) ec = asio::error::name_too_long;
  if (!ec) acceptor.bind(stream_protocol::endpoint(socket_path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    if (owns_directory) ::rmdir(path.parent_path().c_str());
    co_return fail(
        CoreError::communication(fmt::format("Failed to create IPC listener at {}: {}", socket_path, ec.message())));
  }
  KYR_LOG_INFO(kIpcLogTarget, "IPC listener created successfully", {{"socket_path", lossy_utf8(socket_path)}});
  co_return IpcListener(std::move(acceptor), std::move(socket_path), owns_directory);
}

asio::awaitable<Result<std::optional<IpcStream>>> accept_ipc_connection(IpcListener& listener, int expected_pid,
                                                                         std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return std::optional<IpcStream>{};
    IpcStream peer(executor);
    auto accept = listener.acceptor().async_accept(peer, asio::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await race(std::move(accept), std::move(expire));
    if (first.index() == 1) co_return std::optional<IpcStream>{};
    auto [ec] = std::get<0>(first);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted) {
      continue;
    }
    if (ec) {
      co_return fail(CoreError::communication(fmt::format("Failed to accept IPC connection: {}", ec.message())));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool known = ::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    // The module's user owns the socket's private directory (the host's own user unless
    // the module was given another).
    uid_t expected_uid = ::geteuid();
    struct stat dir {};
    if (::lstat(fs::path(listener.socket_path()).parent_path().c_str(), &dir) == 0) expected_uid = dir.st_uid;
    if (known && cred.pid == expected_pid && cred.uid == expected_uid) {
      co_return std::optional<IpcStream>(std::move(peer));
    }
    KYR_LOG_WARN(kIpcLogTarget, "Refused IPC connection from an unexpected peer",
                 {{"socket_path", lossy_utf8(listener.socket_path())},
                  {"expected_pid", expected_pid},
                  {"peer_pid", known ? static_cast<std::int64_t>(cred.pid) : -1},
                  {"peer_uid", known ? static_cast<std::int64_t>(cred.uid) : -1}});
    boost::system::error_code ignored;
    peer.close(ignored);
  }
}

}  // namespace kyr::core::process
