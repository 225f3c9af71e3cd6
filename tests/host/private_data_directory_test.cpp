// The data directory and what the host writes in it are its owner's alone: the real
// kyr-host with the examples and a module that keeps a local store, on a first start and
// on a directory an older host left open to others; and a start that fails takes the pid
// file it wrote with it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "support/echo_call.hpp"
#include "support/events_module.hpp"
#include "support/example_modules.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"

namespace kyr::host::private_data_directory_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kReady = "Runtime initialized and ready";
constexpr const char* kStores = "local_store.read = true\nlocal_store.write = true\n";

std::optional<unsigned> mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

class PrivateDataDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root host's modules run as an unprivileged user, who must pass through here.
    fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  void TearDown() override {
    if (host_) (void)host_->wait_exit(30s, SIGKILL);
  }

  fs::path data() const { return dir_.path() / "data"; }

  test::HostProcess& start(std::vector<std::string> env = {}) {
    for (const char* given : {"KYR_NODE_ID=node-1", "KYR_LISTEN_ADDR=127.0.0.1:0"}) {
      const std::string name = std::string(given).substr(0, std::string(given).find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const auto& e) { return e.starts_with(name); })) {
        env.emplace_back(given);
      }
    }
    for (const char* fixed : {"KYR_REQUIRE_SIGNATURES=false", "KYR_ENABLE_RBAC=true", "NO_COLOR=1"}) {
      env.emplace_back(fixed);
    }
    env.push_back(std::string("KYR_MASTER_KEY=") + kKey);
    env.push_back("HOME=" + dir_.path().native());
    host_.emplace(dir_.path(), std::vector<std::string>{"--data-dir", data().native()}, std::move(env));
    return *host_;
  }
  void stop() {
    ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
    EXPECT_EQ(host_->wait_exit(), 0) << host_->describe_end() << host_->out();
    host_.reset();
  }

  core::TempDir dir_ = core::TempDir::create("kyr-private-").value();
  std::optional<test::HostProcess> host_;
};

struct Expected {
  std::string path;  // under the data directory
  unsigned mode;
  bool always;  // false: a database's log files, there while it is open and written
};

// What the host writes, with the modes it must have while it runs.
std::vector<Expected> expected_modes() {
  // A root host lets its modules' user pass through (search only) to their files.
  const unsigned data_dir = ::geteuid() == 0 ? 0711 : 0700;
  std::vector<Expected> table{
      {".", data_dir, true},
      {"kyr.pid", 0600, true},
      {"runtime.json", 0600, true},
      {"kyr.sock", 0600, true},
      {"logs/kyr-host.log", 0600, true},
      {"trust_store.toml", 0600, true},
      {"audit.jsonl", 0600, true},
  };
  for (const char* db : {"bundle_cache/cache.db", "node-0/mesh_node-1.db", "local/events-a@1.0.0/store.db"}) {
    table.push_back({db, 0600, true});
    for (const char* log : {"-wal", "-shm"}) {
      table.push_back({std::string(db) + log, 0600, false});
    }
  }
  return table;
}

// After a first start and after a start over what an older host left readable by others
// (a 0755 directory, 0644 files, a stale pid file): the same private modes.
TEST_F(PrivateDataDirectory, WhatTheHostWritesIsItsOwnersAlone) {
  if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
  fs::create_directories(data());
  test::copy_examples(data());
  test::write_events_module(data() / "modules" / "events-a", "events-a", kStores);
  std::ofstream(data() / "modules.toml", std::ios::app) << "\n[[modules]]\nbundle = \"events-a\"\n";
  const auto identity = test::run_kyr_process(dir_.path(), dir_.path(), {"identity", "init"}, {"NO_COLOR=1"});
  ASSERT_EQ(identity.status, 0) << identity.err;
  const auto table = expected_modes();

  for (const bool opened_up : {false, true}) {
    SCOPED_TRACE(opened_up ? "over an older host's modes" : "first start");
    if (opened_up) {
      ASSERT_EQ(::chmod(data().c_str(), 0755), 0);
      std::ofstream(data() / "kyr.pid") << "999999";
      for (const auto& row : table) {
        // The trust store is the operator's to keep: the host warns when it is open.
        if (row.path == "trust_store.toml") continue;
        if (row.path != "." && fs::is_regular_file(fs::symlink_status(data() / row.path))) {
          ASSERT_EQ(::chmod((data() / row.path).c_str(), 0644), 0) << row.path;
        }
      }
    }
    auto& host = start();
    ASSERT_TRUE(host.wait_for_output(kReady, 120s)) << host.out() << host.err();
    // The module's local store exists once it was written.
    const auto stored = test::send_echo(dir_.path(), data(), "events.a", "local-set:k:v", 20000ms);
    ASSERT_EQ(stored.echoed, "stored") << test::describe(stored);
    for (const auto& row : table) {
      const auto mode = mode_of(data() / row.path);
      if (!mode && !row.always) continue;
      ASSERT_TRUE(mode) << row.path << " is missing";
      EXPECT_EQ(fmt::format("{:04o}", *mode), fmt::format("{:04o}", row.mode)) << row.path;
    }
    stop();
  }
}

// A start that fails once it has written its pid file (a setting only the start-up
// judges, a listen address taken) exits 1 and leaves no pid file behind.
TEST_F(PrivateDataDirectory, AFailedStartLeavesNoPidFile) {
  // A port held here for as long as the case runs.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const struct {
    const char* what;
    std::string setting;
    const char* error;
  } cases[] = {
      {"an invalid node id", "KYR_NODE_ID=Node_1", "Node ID 'Node_1' must be lowercase with hyphens only"},
      {"a listen address in use", "KYR_LISTEN_ADDR=127.0.0.1:" + port, "Failed to build runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& host = start({c.setting});
    EXPECT_EQ(host.wait_exit(), 1) << host.describe_end() << host.out();
    EXPECT_NE(host.err().find(c.error), std::string::npos) << host.err();
    EXPECT_NE(host.out().find("PID file written"), std::string::npos) << host.out();
    EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "kyr.pid")));
    host_.reset();
  }
  ::close(taken);
}

}  // namespace
}  // namespace kyr::host::private_data_directory_test
