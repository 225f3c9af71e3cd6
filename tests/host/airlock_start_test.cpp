/*
 * Starts the admin server on a real Unix socket in a temporary directory and checks what that
 * leaves on disk, in the shared record and in the log. A test calls start(), which puts a new
 * record in server_ and blocks until start_airlock_server returns; plain client sockets then probe
 * the path from outside. stop_server() takes the same record through shutdown, and TearDown runs
 * it before stopping the runtime, since joining the task still blocks on that runtime. Some tests
 * bind AdminListener directly to play another host or to watch its file go, and the last one
 * covers make_admin_context.
 */
#include "host/admin/airlock_start.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "host/admin/admin_listener.hpp"
#include "host/admin/airlock_accept_loop.hpp"
#include "host/host_runtime.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A client connection to a Unix socket path; -1 when refused.
int connect_admin_socket(const fs::path& path) {
  // Zeroed, because memcpy below copies the path without its terminator.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that never answers fails the test instead of hanging it.
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // On failure the descriptor is closed here, so the caller has one to close only when the result
  // is 0 or more.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket file nobody listens on any more, as a crashed host leaves it.
void leave_dead_socket(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // bind() creates the file and close() does not unlink it, so the name stays behind while
  // connections to it are refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
}

// Uses lstat, so a symlink at the path shows as a link and fails a later S_ISSOCK check, even if
// it points at a socket.
struct stat socket_stat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class AirlockStartTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.start()); }
  void TearDown() override {
    stop_server();
    runtime_.stop();
    runtime_.join();
  }

  // Replaces server_ with an empty record on every call, so what a test finds in it comes from the
  // latest start alone.
  SharedAirlockServer make_server(fs::path socket) {
    AirlockServer record;
    record.socket_path = std::move(socket);
    record.session_timeout = std::chrono::seconds(900);
    server_ = std::make_shared<core::AsyncMutex<AirlockServer>>(std::move(record));
    return server_;
  }

  // Returns once start-up has finished; after a success the accept loop goes on as the task held
  // in the record.
  HostResult<void> start(fs::path socket) {
    return core::block_on(runtime_, start_airlock_server(make_server(std::move(socket)),
                                                         std::make_shared<AdminContext>(), runtime_.executor()));
  }

  // What shutdown does with the record: stop message, wait for the task, drop the listener.
  void stop_server() {
    // Nothing to do when no server was made or a test has already reset it. A second call on the
    // same record finds stop and task empty and joins nothing.
    if (!server_) return;
    // A test still holding the record's guard fails here at once. The lock is then kept during the
    // join, so the loop has to end without taking it.
    auto record = server_->try_lock();
    ASSERT_TRUE(record);
    if ((*record)->stop) (void)(*record)->stop->send(std::monostate{});
    if (auto task = std::exchange((*record)->task, std::nullopt)) {
      auto joined = core::block_on(runtime_, task->wait_for(std::chrono::seconds(10)));
      EXPECT_TRUE(joined) << joined.error().to_string();
    }
    (*record)->stop.reset();
    (*record)->listener.reset();
  }

  // Declared first and so destroyed last: the record and its listener go before the runtime whose
  // executor they were given.
  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 2}};
  core::TempDir dir_ = core::TempDir::create("kyr-sock-").value();
  fs::path sock_ = dir_.path() / "kyr.sock";
  SharedAirlockServer server_;
};

TEST_F(AirlockStartTest, StartBindsAPrivateSocketAndFillsTheRecord) {
  core::log::ScopedLogCapture logs;
  ASSERT_TRUE(start(sock_));
  const auto st = socket_stat(sock_);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits. Connecting needs write permission on the socket file under
  // Linux, so 0600 keeps other ordinary users out.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  {
    auto record = server_->try_lock();
    ASSERT_TRUE(record);
    ASSERT_TRUE((*record)->listener);
    EXPECT_EQ((*record)->listener->path(), sock_.string());
    EXPECT_TRUE((*record)->stop);
    EXPECT_TRUE((*record)->task);
  }
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& e : logs.sink().events()) {
    if (e.target.starts_with("kyr_host::airlock")) lines.emplace_back(e.target, e.message);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"kyr_host::airlock::ipc", "Creating IPC listener at path: " + sock_.string()},
      {"kyr_host::airlock::ipc", "IPC listener created at: " + sock_.string()},
      {"kyr_host::airlock::server", "Divarur server listening on: " + sock_.string()},
  };
  // Comparing the whole list fixes the order and number of lines too; the prefix filter above
  // keeps out what other parts log.
  EXPECT_EQ(lines, expected);
}

TEST_F(AirlockStartTest, WhatALiveHostDoesNotHoldIsReplaced) {
  const fs::path target = dir_.path() / "target";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"dead socket", [&] { leave_dead_socket(sock_); }},
      {"regular file", [&] { std::ofstream(sock_) << "left over"; }},
      // The link goes, never what it points at.
      {"link", [&] {
         std::ofstream(target) << "keep";
         fs::create_symlink(target, sock_);
       }},
  };
  // The cases share one path, so each pass must end with the name free. The capture is new each
  // time too, which makes the expected count 1 and not a running total.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::ScopedLogCapture logs;
    c.make();
    ASSERT_TRUE(start(sock_));
    EXPECT_EQ(logs.sink().count("Removing stale socket file: " + sock_.string()), 1U);
    EXPECT_TRUE(S_ISSOCK(socket_stat(sock_).st_mode));
    const int client = connect_admin_socket(sock_);
    EXPECT_GE(client, 0);
    if (client >= 0) ::close(client);
    stop_server();
    server_.reset();
    // symlink_status does not follow links, so even a dangling link left at the name would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));
  }
  EXPECT_TRUE(fs::is_regular_file(target));
}

TEST_F(AirlockStartTest, StartFailures) {
  struct Case {
    const char* name;
    fs::path path;
    std::function<void()> make;
    std::string error;
  };
  // What a C call would see of "cut.sock\0x", as it stops at the zero byte. The explicit length 2
  // in that case keeps the zero byte in the string, and the file made here would be the one
  // removed by mistake.
  const fs::path cut = dir_.path() / "cut.sock";
  // The 120-character name alone is longer than the 108 bytes sun_path has on Linux. The directory
  // made at sock_ by the first case stays there, and the later cases use other paths.
  const Case cases[] = {
      {"directory", sock_, [&] { fs::create_directory(sock_); },
       "Operation failed: Failed to remove stale socket: Is a directory"},
      {"zero byte", fs::path(cut.native() + std::string("\0x", 2)), [&] { std::ofstream(cut) << "keep"; },
       "Operation failed: Invalid socket path: filesystem paths cannot contain interior nuls"},
      {"too long", dir_.path() / std::string(120, 'a'), [] {}, "Operation failed: Failed to create listener: File name too long"},
      {"no directory", dir_.path() / "missing" / "kyr.sock", [] {},
       "Operation failed: Failed to create listener: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto r = start(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HostError::Kind::OperationFailed);
    EXPECT_EQ(r.error().to_string(), c.error);
    // A failed start must leave the record as empty as it was made, so that shutdown has nothing
    // to stop or join.
    auto record = server_->try_lock();
    ASSERT_TRUE(record);
    EXPECT_FALSE((*record)->listener);
    EXPECT_FALSE((*record)->stop);
    EXPECT_FALSE((*record)->task);
  }
  // Nothing was done at the path cut short at the zero byte.
  EXPECT_TRUE(fs::is_regular_file(cut));
  EXPECT_TRUE(fs::is_directory(sock_));
}

TEST_F(AirlockStartTest, ASocketALiveHostAnswersOnIsLeftAlone) {
  // Another host's listener: the kernel answers connections on it.
  auto live = AdminListener::bind(runtime_.executor(), sock_);
  ASSERT_TRUE(live);
  // The inode tells "left alone" from "removed and bound again", which would also leave a socket
  // at the same path.
  const ino_t inode = socket_stat(sock_).st_ino;

  auto second = start(sock_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "Operation failed: Failed to remove stale socket: another host is listening on " + sock_.string());
  EXPECT_EQ(socket_stat(sock_).st_ino, inode);
  // Nobody accepts here: the kernel completes the connection into the first listener's backlog.
  const int client = connect_admin_socket(sock_);
  EXPECT_GE(client, 0);
  if (client >= 0) ::close(client);
}

TEST_F(AirlockStartTest, DroppingTheListenerRemovesOnlyItsOwnSocketFile) {
  auto listener = AdminListener::bind(runtime_.executor(), sock_);
  ASSERT_TRUE(listener);
  EXPECT_TRUE(fs::exists(sock_));
  // Empties the pointer inside the result, which destroys the listener.
  listener->reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));

  // A file put at the name since is not the listener's to remove.
  auto old = AdminListener::bind(runtime_.executor(), sock_);
  ASSERT_TRUE(old);
  // The name now belongs to a different file, so the listener cannot go by the path alone when it
  // cleans up.
  fs::remove(sock_);
  std::ofstream(sock_) << "new";
  old->reset();
  EXPECT_TRUE(fs::is_regular_file(sock_));
}

TEST_F(AirlockStartTest, ConnectionsAreAcceptedAndClosedUntilTheStopMessage) {
  ASSERT_TRUE(start(sock_));
  // Three rounds show that the loop goes back to accepting after it has closed a connection.
  for (int i = 0; i < 3; ++i) {
    const int client = connect_admin_socket(sock_);
    ASSERT_GE(client, 0);
    // A line that is no handshake: the server closes the connection, and the client
    // reads the end of the stream.
    ASSERT_EQ(::write(client, "hello\n", 6), 6);
    char byte = 0;
    // 0 is the end of the stream. A server that kept the connection open would give -1 after the
    // ten second receive limit.
    EXPECT_EQ(::read(client, &byte, 1), 0);
    ::close(client);
  }
  stop_server();
  // The loop has ended and the listener is gone with its file.
  auto record = server_->try_lock();
  ASSERT_TRUE(record);
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock_)));
  EXPECT_LT(connect_admin_socket(sock_), 0);
}

TEST_F(AirlockStartTest, TheLoopEndsWhenTheStopChannelCloses) {
  ASSERT_TRUE(start(sock_));
  auto record = server_->try_lock();
  ASSERT_TRUE(record);
  (*record)->stop.reset();  // the last sender: its channel closes
  // Taken out of the record, so stop_server() in TearDown does not join it a second time.
  auto task = std::exchange((*record)->task, std::nullopt);
  ASSERT_TRUE(task);
  auto joined = core::block_on(runtime_, task->wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(joined) << joined.error().to_string();
}

TEST_F(AirlockStartTest, AdminContextCopiesTheHostsStateAndHasASigningStore) {
  HostConfig config;
  config.data_dir = dir_.path();
  config.node_id = "node-7";
  auto host = std::make_shared<HostRuntime>(config);
  host->started_at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  host->cluster_session_secret = SessionSecret{};
  (*host->cluster_session_secret)[0] = 9;
  auto store = core::rbac::TrustStore::open(dir_.path() / "trust_store.toml");
  ASSERT_TRUE(store);
  auto operators = std::make_shared<core::rbac::TrustStore>(std::move(*store));
  // The guard is a temporary that dies at the end of this statement, so the record is unlocked
  // again before make_admin_context runs.
  host->airlock_server->try_lock().value()->trust_store = operators;

  auto context = core::block_on(runtime_, make_admin_context(host));
  ASSERT_TRUE(context);
  EXPECT_EQ(context->data_dir, dir_.path());
  EXPECT_EQ(context->node_id, "node-7");
  EXPECT_EQ(context->started_at, host->started_at);
  EXPECT_EQ(context->cluster_session_secret, host->cluster_session_secret);
  // Compares pointers: the context shares the operators' store itself. The configuration below is
  // the opposite case, equal in content but at another address.
  EXPECT_EQ(context->trust_store, operators);
  ASSERT_TRUE(context->config);
  EXPECT_EQ(context->config->node_id, "node-7");
  EXPECT_NE(context->config.get(), &host->config());
  // Without a cluster: an in-memory signing-key store that trusts nothing.
  EXPECT_TRUE(context->signing_key_trust_store);
  EXPECT_FALSE(context->mesh_cluster);
}

}  // namespace
}  // namespace kyr::host
