/*
 * Tests the Unix socket on which the host waits for a module process: how its path and directory
 * are created, refused and removed, and which peer is accepted. Most tests call the listener
 * functions directly and inspect the file system or connect from this process. The last one starts
 * real module processes through the support helpers. A path has to be made first, then a listener
 * on it, then a connection accepted against an expected process id and a deadline; releasing the
 * listener removes the socket and its directory.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "core/common/files.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log_capture.hpp"
#include "core/runtime/process/process_test_support.hpp"
#include "support/read_text.hpp"

namespace kyr::core::process {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessTest;

using Listener = ProcessTest;

TEST_F(Listener, SocketLivesInAPrivateDirectoryRemovedOnRelease) {
  const std::string path = new_ipc_socket_path();
  EXPECT_TRUE(path.starts_with("/tmp/kyr-module-"));
  // Each request for a path gives a fresh name, so two modules started side by side do not meet on
  // one socket.
  EXPECT_NE(new_ipc_socket_path(), path);
  {
    auto listener = run(create_ipc_listener(path));
    ASSERT_TRUE(listener) << listener.error().to_string();
    struct stat st {};
    // lstat does not follow links, so a symbolic link at either name would fail the type checks
    // below instead of passing as its target.
    ASSERT_EQ(::lstat(fs::path(path).parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // With mode 0700 other users cannot even reach the socket inside, whatever the mode of the
    // socket itself.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
}

TEST_F(Listener, CreationErrors) {
  auto temp = TempDir::create("listener-").value();
  // The parent of a socket must not be open to others, so the mode is set explicitly to 0700.
  // Otherwise the cases meant to get past the directory check could stop there. The "open"
  // directory, with all permissions, is the one that must be refused.
  fs::permissions(temp.path(), fs::perms::owner_all);
  fs::create_directory(temp.path() / "dir");
  fs::create_directory(temp.path() / "open");
  fs::permissions(temp.path() / "open", fs::perms::all);
  std::ofstream(temp.path() / "stale") << "x";
  struct Case {
    const char* name;
    std::string path;
    std::string text;  // empty: created
  };
  // The explicit length 21 keeps the NUL and the "b" behind it in the string; built from the
  // literal alone it would end after 19 characters. The name of 120 characters exceeds the 108
  // bytes that Linux gives a socket address, so it fails when the listener is created.
  const Case cases[] = {
      {"stale file replaced", (temp.path() / "stale").string(), ""},
      {"directory at the path", (temp.path() / "dir").string(),
       "Configuration error: Failed to remove existing socket file " + (temp.path() / "dir").string() +
           ": Is a directory"},
      {"nul byte", std::string("/tmp/kyr-module-x/a\0b", 21),
       "Configuration error: Invalid socket path /tmp/kyr-module-x/a"},
      {"shared directory", (temp.path() / "open" / "s.sock").string(), "Configuration error: Socket directory"},
      {"too long", (temp.path() / std::string(120, 'x')).string(), "Communication error: Failed to create IPC listener at"},
  };
  for (const auto& c : cases) {
    auto listener = run(create_ipc_listener(c.path));
    if (c.text.empty()) {
      EXPECT_TRUE(listener) << c.name << ": " << listener.error().to_string();
      continue;
    }
    ASSERT_FALSE(listener) << c.name;
    EXPECT_TRUE(listener.error().to_string().starts_with(c.text)) << c.name << ": " << listener.error().to_string();
  }
}

// A socket directory named for an owner goes with whatever a module left in it (links
// out, a nested read-only tree, a FIFO), and only that: another owner's, an unmarked one
// and a link at such a name stay, as does what the links lead to.
TEST_F(Listener, LeftoverDirectoriesOfOneOwnerGoAndNothingElse) {
  // A random mark keeps directories left by other runs out of the exact counts below. A UUID
  // without its hyphens has 32 hex digits, of which the first 16 are kept.
  std::string mark = Uuid::new_v4().to_string();
  std::erase(mark, '-');
  mark.resize(16);
  const std::string other_mark = std::string(mark.rbegin(), mark.rend());
  // Every call yields a new name under the given owner and leaves it to the test to create a
  // directory, a link or nothing there.
  const auto dir_for = [](std::string_view owner) { return fs::path(new_ipc_socket_path(owner)).parent_path(); };
  auto outside = TempDir::create("outside-").value();
  std::ofstream(outside.path() / "keep") << "keep";

  const fs::path full = dir_for(mark);
  fs::create_directories(full / "nested" / "deeper");
  // The file has to go in before the directories become read-only, since mode 0500 refuses new
  // entries to a user who is not root. Removal has to overcome the same mode.
  std::ofstream(full / "nested" / "deeper" / "file") << "x";
  ::chmod((full / "nested" / "deeper").c_str(), 0500);
  ::chmod((full / "nested").c_str(), 0500);
  fs::create_directory_symlink(outside.path(), full / "link");
  // Both links point outside the tree. Following either one during removal would destroy "keep",
  // which is read back below.
  fs::create_symlink(outside.path() / "keep", full / "file-link");
  ASSERT_EQ(::mkfifo((full / "fifo").c_str(), 0600), 0);
  const fs::path empty = dir_for(mark);
  fs::create_directory(empty);
  const fs::path link = dir_for(mark);
  fs::create_directory_symlink(outside.path(), link);
  const fs::path other = dir_for(other_mark);
  const fs::path unmarked = dir_for("");
  fs::create_directory(other);
  fs::create_directory(unmarked);

  // The two are the full and the empty directory. The link carries the same mark but is neither
  // followed, removed nor counted.
  EXPECT_EQ(remove_leftover_ipc_directories(mark, std::nullopt), 2u);
  // symlink_status looks at the name itself, so a leftover dangling link would count as still
  // there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(full)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(empty)));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(other)));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(unmarked)));
  EXPECT_EQ(test::read_text(outside.path() / "keep"), "keep");
  // An empty mark must match nothing. Taken as a prefix it would fit any socket directory, the
  // unmarked one included.
  EXPECT_EQ(remove_leftover_ipc_directories("", std::nullopt), 0u);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(unmarked)));
  // Giving a directory to another user takes root, so this part runs for root alone.
  if (::geteuid() == 0) {
    // A root host's modules own their directories: those go, another user's stay.
    const fs::path foreign = dir_for(mark);
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);
    // The mark matches but the directory belongs to 54321, not 54320, so it stays; the next call
    // names the right owner and removes it.
    EXPECT_EQ(remove_leftover_ipc_directories(mark, 54320), 0u);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(foreign)));
    EXPECT_EQ(remove_leftover_ipc_directories(mark, 54321), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(foreign)));
  }

  // These lie outside the temporary directory and would stay behind. Removing the link leaves its
  // target alone.
  fs::remove(link);
  fs::remove(other);
  fs::remove(unmarked);
}

// Only the expected child is taken; another process's connection is closed and logged,
// and accepting goes on until the deadline.
TEST_F(Listener, AcceptsOnlyTheExpectedPeerUntilTheDeadline) {
  log::ScopedLogCapture capture;
  auto listener = run(create_ipc_listener(new_ipc_socket_path()));
  ASSERT_TRUE(listener);
  // A Unix stream connect completes once the kernel has queued it on the listening socket, so it
  // can run before anything accepts. The address is zeroed and the copy stops one byte short,
  // which keeps the path terminated.
  auto connect = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, listener->socket_path().c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  const int stranger = connect();
  // The expected process id differs from this process, so the waiting connection is a stranger's.
  // Reaching the deadline is a normal outcome: the result holds a value, and the optional inside
  // it is empty.
  auto none = run(accept_ipc_connection(*listener, ::getpid() + 100000, std::chrono::steady_clock::now() + 200ms));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(capture.sink().count("Refused IPC connection from an unexpected peer"), 1u);
  char c;
  // A read of 0 means the other side closed. Were the connection still open, this read would
  // block, as nothing is ever sent on it.
  EXPECT_EQ(::read(stranger, &c, 1), 0) << "the stranger's connection is closed";
  ::close(stranger);
  // The same listener is used again, which shows that a refused peer and a passed deadline leave
  // it working.
  const int mine = connect();
  auto taken = run(accept_ipc_connection(*listener, ::getpid(), std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->has_value());
  ::close(mine);
}

// A module whose forked helper connects first is still reached; one that never
// connects leaves the caller's deadline to end the wait.
TEST_F(Listener, RealModulesConnectingWronglyOrNever) {
  KYR_SKIP_WITHOUT_LANDLOCK();
  log::ScopedLogCapture capture;
  // The refused helper is logged once, and the stream that is returned belongs to the module
  // itself.
  auto other = run(testing::start_module(request("connect-other"), 10s));
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_TRUE(other->stream);
  EXPECT_EQ(capture.sink().count("Refused IPC connection from an unexpected peer"), 1u);
  run(other->child->kill_group_and_reap());

  auto silent = run(testing::start_module(request("never-connect"), 300ms));
  ASSERT_TRUE(silent) << silent.error().to_string();
  EXPECT_FALSE(silent->stream);
  // A missed deadline does not end the process. The caller still owns the child and has to kill
  // and reap it, as the next step does.
  EXPECT_FALSE(silent->child->exited());
  run(silent->child->kill_group_and_reap());
  EXPECT_TRUE(silent->child->exited());
}

}  // namespace
}  // namespace kyr::core::process
