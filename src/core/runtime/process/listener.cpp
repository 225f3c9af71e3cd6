/*
 * Makes the Unix socket a module connects to, takes the one expected connection on it, and clears
 * away socket directories left by earlier runs. create_ipc_listener turns a path, normally from
 * new_ipc_socket_path, into a listening IpcListener, which accept_ipc_connection then waits on;
 * destroying the listener removes the socket file, and the directory if it was made for it. The
 * sweep finds leftovers purely by name, so it depends on the same root and prefix as the path
 * maker. It then works through directory descriptors, with one entry budget shared by all the
 * trees it removes.
 */
#include "core/runtime/process/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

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
constexpr const char* kIpcRoot = "/tmp";
constexpr std::string_view kDirectoryPrefix = "kyr-module-";
// Deeper than any socket directory goes; what a module nested below it stays.
constexpr int kMaxDepth = 32;
constexpr std::size_t kMaxEntries = 100000;

// Something already missing counts as removed throughout the sweep, so a concurrent clean-up is no
// failure.
bool gone(int error) { return error == ENOENT; }

// Removes the directory `name` in `parent` with all it holds, by descriptor: nothing
// renamed or swapped for a link meanwhile leads out of it, and no other file system is
// entered.
bool remove_tree_at(int parent, const char* name, dev_t device, int depth, std::size_t& budget) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return gone(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != device) {
    ::close(fd);
    return false;
  }
  // A module may have left a directory that even its owner cannot change.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  // On success the stream takes over `fd` and closedir closes it; only the failure branch may
  // close it directly.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  // Names are collected before anything is unlinked, because what readdir returns is unspecified
  // for entries changed during the listing.
  std::vector<std::string> names;
  bool whole = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    // The budget is shared with every other directory of the sweep. Once it is spent, the names
    // already listed are still removed, but `whole` is false and so this directory itself stays.
    if (budget == 0) {
      whole = false;
      break;
    }
    --budget;
    names.emplace_back(entry_name);
  }
  for (const auto& entry_name : names) {
    struct stat entry {};
    if (::fstatat(::dirfd(dir), entry_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      whole = whole && gone(errno);
      continue;
    }
    if (S_ISDIR(entry.st_mode)) {
      // The recursive call stands before `&& whole`, so an earlier failure does not keep later
      // siblings from being removed. The socket directory is depth 0, so directories down to depth
      // 32 are entered and one at depth 33 is left, which keeps all its ancestors too.
      whole = depth < kMaxDepth && remove_tree_at(::dirfd(dir), entry_name.c_str(), device, depth + 1, budget) && whole;
    } else if (::unlinkat(::dirfd(dir), entry_name.c_str(), 0) != 0 && !gone(errno)) {
      whole = false;
    }
  }
  ::closedir(dir);
  return whole && (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || gone(errno));
}

// The directory must be ours alone: made now, or already there as our own 0700 directory.
Result<bool> private_directory(const std::string& dir) {
  // True means this call made the directory, so the listener must remove it; false means it was
  // there already and stays.
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // Saved at once, since the lstat below may overwrite errno and the message needs mkdir's reason.
  const int error = errno;
  struct stat st {};
  // lstat judges a symbolic link as the link itself, so one is refused even if it points to a
  // private directory. Any group or other bit refuses too: 0750 & 077 is 050, not 0.
  if (error == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) == 0) {
    return false;
  }
  return fail(CoreError::configuration(fmt::format("Socket directory {} is not private: {}", dir,
                                                   error == EEXIST ? "it exists and is not ours alone"
                                                                   : std::strerror(error))));
}

}  // namespace

std::string new_ipc_socket_path(std::string_view owner) {
  const std::string uuid = Uuid::new_v4().to_string();
  if (owner.empty()) return fmt::format("{}/{}{}/{}", kIpcRoot, kDirectoryPrefix, uuid, kSocketName);
  // The dash after the owner is part of the sweep's prefix: owner `ab` looks for `kyr-module-ab-`,
  // which does not match `kyr-module-abc-...`.
  return fmt::format("{}/{}{}-{}/{}", kIpcRoot, kDirectoryPrefix, owner, uuid, kSocketName);
}

std::size_t remove_leftover_ipc_directories(std::string_view owner, std::optional<uid_t> module_uid) {
  if (owner.empty()) return 0;
  const std::string prefix = fmt::format("{}{}-", kDirectoryPrefix, owner);
  const int root = ::open(kIpcRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return 0;
  std::vector<std::string> names;
  // closedir closes the descriptor its stream was given, so the listing gets a duplicate and
  // `root` stays open for the calls below. If duplicating fails, nothing is listed and the answer
  // is 0.
  if (DIR* listing = ::fdopendir(::fcntl(root, F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* entry = ::readdir(listing)) {
      if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  std::size_t removed = 0;
  std::size_t budget = kMaxEntries;
  for (const auto& name : names) {
    // For the log only; the system calls need the raw bytes of `name`.
    const std::string shown = fmt::format("{}/{}", kIpcRoot, lossy_utf8(name));
    struct stat st {};
    if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only what this host or its modules' user made: anything else named so is not ours.
    const bool ours = st.st_uid == ::geteuid() || (module_uid && st.st_uid == *module_uid);
    if (!S_ISDIR(st.st_mode) || !ours) {
      KYR_LOG_WARN(kIpcLogTarget, fmt::format("Left {}: named like this host's socket directories but not one", shown));
      continue;
    }
    if (remove_tree_at(root, name.c_str(), st.st_dev, 0, budget)) {
      ++removed;
    } else {
      KYR_LOG_WARN(kIpcLogTarget, fmt::format("Failed to remove all of socket directory {} left by an earlier run",
                                              shown));
    }
  }
  ::close(root);
  return removed;
}

IpcListener::IpcListener(stream_protocol::acceptor acceptor, std::string socket_path, bool owns_directory)
    : acceptor_(std::make_unique<stream_protocol::acceptor>(std::move(acceptor))),
      socket_path_(std::move(socket_path)),
      owns_directory_(owns_directory) {}

// Leaves `other` without an acceptor, which its destructor takes as having nothing to clean up;
// otherwise it would unlink the socket file the new object now serves.
IpcListener::IpcListener(IpcListener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)),
      socket_path_(std::move(other.socket_path_)),
      owns_directory_(std::exchange(other.owns_directory_, false)) {}

IpcListener::~IpcListener() {
  if (!acceptor_) return;
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  ::unlink(socket_path_.c_str());
  // rmdir takes only an empty directory, so the socket file has to be unlinked first; with
  // anything else in it the directory stays.
  if (owns_directory_) ::rmdir(fs::path(socket_path_).parent_path().c_str());
}

asio::awaitable<Result<IpcListener>> create_ipc_listener(std::string socket_path) {
  KYR_LOG_DEBUG(kIpcLogTarget, "Creating IPC listener", {{"socket_path", lossy_utf8(socket_path)}});
  // c_str() would end at the nul, and the system calls would act on a shorter path than the one
  // given.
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
  // bind fails with "address in use" while any file has this name, even a socket nobody listens
  // on.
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
  // An absolute time, so a wait begun again after a refused peer still ends at the same deadline.
  timer.expires_at(deadline);
  for (;;) {
    // Checked each round as well as raced, so that a run of connections that are always ready
    // cannot carry the loop past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) co_return std::optional<IpcStream>{};
    IpcStream peer(executor);
    auto accept = listener.acceptor().async_accept(peer, asio::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await race(std::move(accept), std::move(expire));
    // Index 1 is the timer: running out of time is an empty optional, not an error.
    if (first.index() == 1) co_return std::optional<IpcStream>{};
    auto [ec] = std::get<0>(first);
    // These concern one attempt, such as a peer that hung up before it was accepted; the listener
    // itself still works.
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted) {
      continue;
    }
    if (ec) {
      co_return fail(CoreError::communication(fmt::format("Failed to accept IPC connection: {}", ec.message())));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel records these credentials when the peer connects, so the peer cannot simply state
    // another pid. If they cannot be read, the connection is refused and -1 is logged for both.
    const bool known = ::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    // The module's user owns the socket's private directory (the host's own user unless
    // the module was given another).
    uid_t expected_uid = ::geteuid();
    struct stat dir {};
    if (::lstat(fs::path(listener.socket_path()).parent_path().c_str(), &dir) == 0) expected_uid = dir.st_uid;
    // The pid must be the child's own: a process the module forked has another pid and is refused,
    // even under the right user.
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
