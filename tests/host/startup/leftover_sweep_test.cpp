// What a host killed with SIGKILL leaves of its process modules, the IPC socket
// directories and the cgroups, goes at its next start; what another host that still runs
// holds stays. The real kyr-host, two of them on one machine, each with the three
// examples and a process module that never connects (its socket waits, so the kill
// always finds one).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "support/eventually.hpp"
#include "support/events_module.hpp"
#include "support/example_modules.hpp"
#include "support/host_process.hpp"
#include "support/read_text.hpp"

namespace kyr::host::leftover_sweep_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kReady = "Runtime initialized and ready";
constexpr const char* kSpawned = "Module process spawned, waiting for IPC connection";

// The cgroup directories a host made for the module process `pid` (named kyr-...), on
// every cgroup mount; none where the host could make none.
std::set<fs::path> module_cgroups_of(pid_t pid) {
  std::vector<fs::path> mounts;
  std::istringstream info(test::read_text("/proc/self/mountinfo"));
  for (std::string line; std::getline(info, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto type = line.substr(dash + 3, line.find(' ', dash + 3) - dash - 3);
    if (type != "cgroup" && type != "cgroup2") continue;
    std::istringstream fields(line);
    std::string point;
    for (int i = 0; i < 5; ++i) fields >> point;
    mounts.emplace_back(point);
  }
  std::set<fs::path> found;
  std::istringstream groups(test::read_text("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(groups, line);) {
    const auto second = line.find(':', line.find(':') + 1);
    if (second == std::string::npos) continue;
    const fs::path path = fs::path(line.substr(second + 1)).relative_path();
    if (!path.filename().native().starts_with("kyr-")) continue;
    for (const auto& mount : mounts) {
      if (fs::is_directory(mount / path)) found.insert(mount / path);
    }
  }
  return found;
}

// The private directory of the socket the module process `pid` was told to connect to.
fs::path ipc_directory_of(pid_t pid) {
  const auto environ = test::read_text("/proc/" + std::to_string(pid) + "/environ");
  std::istringstream entries(environ);
  for (std::string entry; std::getline(entries, entry, '\0');) {
    if (entry.starts_with("KYR_IPC_SOCKET=")) return fs::path(entry.substr(15)).parent_path();
  }
  return {};
}

// Running, not a zombie nobody collected.
bool alive(pid_t pid) {
  const auto stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

struct ModuleTraces {
  pid_t pid = 0;
  fs::path ipc_dir;
  std::set<fs::path> cgroups;
};

class LeftoverSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
    // A root host's modules run as an unprivileged user, who must pass through here.
    fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }

  void TearDown() override {
    for (auto& host : hosts_) {
      if (!host) continue;
      ::kill(host->pid(), SIGCONT);
      (void)host->wait_exit(30s, SIGKILL);
    }
    // What a failing run leaves must not outlive the test.
    for (const auto& traces : seen_) {
      const auto cmdline = test::read_text("/proc/" + std::to_string(traces.pid) + "/cmdline");
      if (cmdline.starts_with(dir_.path().native())) ::kill(traces.pid, SIGKILL);
      std::error_code ec;
      if (!traces.ipc_dir.empty()) fs::remove_all(traces.ipc_dir, ec);
      for (const auto& cgroup : traces.cgroups) {
        (void)test::eventually([&] { return ::rmdir(cgroup.c_str()) == 0 || errno == ENOENT; }, 5s);
      }
    }
  }

  // A data directory whose modules.toml names the examples and, with `waiting`, last a
  // process module that never connects.
  fs::path data_dir(const std::string& name, bool waiting) {
    const auto data = dir_.path() / name;
    fs::create_directories(data);
    test::copy_examples(data);
    if (waiting) {
      test::write_events_module(data / "modules" / "never-connect", "never-connect");
      std::ofstream(data / "modules.toml", std::ios::app) << "\n[[modules]]\nbundle = \"never-connect\"\n";
    }
    return data;
  }

  test::HostProcess& start(std::size_t slot, const fs::path& data) {
    hosts_[slot].emplace(dir_.path(), std::vector<std::string>{"--data-dir", data.native(), "--log-format", "json"},
                         std::vector<std::string>{std::string("KYR_MASTER_KEY=") + kKey, "KYR_NODE_ID=node-1",
                                                  "KYR_LISTEN_ADDR=127.0.0.1:0", "KYR_REQUIRE_SIGNATURES=false",
                                                  "KYR_ENABLE_RBAC=false", "NO_COLOR=1",
                                                  "HOME=" + dir_.path().native()});
    return *hosts_[slot];
  }

  // The IPC directory and cgroups of the process `host` logged as spawned for the module
  // `name`, once it has.
  ModuleTraces spawned(test::HostProcess& host, const std::string& name) {
    ModuleTraces traces;
    const bool found = test::eventually(
        [&] {
          std::istringstream lines(host.out());
          for (std::string line; std::getline(lines, line);) {
            const auto event = Json::parse(line, nullptr, false);
            if (event.is_discarded() || !event.contains("fields")) continue;
            const auto& fields = event["fields"];
            if (fields.value("message", "") != kSpawned) continue;
            if (!fields.value("module_id", "").starts_with(name + "@")) continue;
            traces.pid = fields.value("pid", 0);
            return true;
          }
          return false;
        },
        120s);
    EXPECT_TRUE(found) << name << " was not spawned\n" << host.out() << host.err();
    if (!found) return traces;
    traces.ipc_dir = ipc_directory_of(traces.pid);
    traces.cgroups = module_cgroups_of(traces.pid);
    seen_.push_back(traces);
    return traces;
  }

  core::TempDir dir_ = core::TempDir::create("kyr-sweep-").value();
  std::array<std::optional<test::HostProcess>, 2> hosts_;
  std::vector<ModuleTraces> seen_;
};

// Host a is killed while one process module runs and another waits to connect; host b
// on its own data directory is stopped (alive) at the same point. a's next start removes
// a's socket directory and cgroups and says how many, and leaves b's alone.
TEST_F(LeftoverSweep, NextStartRemovesWhatAKilledHostLeftAndNothingOfAnotherHost) {
  const auto a = data_dir("a", true);
  const auto b = data_dir("b", true);

  auto& host_b = start(1, b);
  const auto of_b = spawned(host_b, "never-connect");
  ASSERT_NE(of_b.pid, 0);
  ASSERT_EQ(::kill(host_b.pid(), SIGSTOP), 0);

  auto& host_a = start(0, a);
  const auto running = spawned(host_a, "echo-process");
  const auto waiting = spawned(host_a, "never-connect");
  ASSERT_NE(waiting.pid, 0);
  (void)host_a.wait_exit(30s, SIGKILL);
  ASSERT_TRUE(fs::is_directory(waiting.ipc_dir)) << waiting.ipc_dir;
  ASSERT_TRUE(fs::is_directory(of_b.ipc_dir)) << of_b.ipc_dir;
  const bool cgroups = !waiting.cgroups.empty();
  if (!cgroups) std::cout << "No writable cgroup here: only the socket directories are checked\n";
  for (const auto& cgroup : waiting.cgroups) ASSERT_TRUE(fs::is_directory(cgroup)) << cgroup;
  for (const auto& cgroup : running.cgroups) ASSERT_TRUE(fs::is_directory(cgroup)) << cgroup;

  // The next start runs the examples only.
  test::copy_examples(a);
  auto& again = start(0, a);
  ASSERT_TRUE(again.wait_for_output(kReady, 120s)) << again.out() << again.err();

  EXPECT_FALSE(fs::exists(waiting.ipc_dir)) << waiting.ipc_dir;
  for (const auto& cgroup : waiting.cgroups) EXPECT_FALSE(fs::exists(cgroup)) << cgroup;
  for (const auto& cgroup : running.cgroups) EXPECT_FALSE(fs::exists(cgroup)) << cgroup;
  const auto removed_cgroups = waiting.cgroups.size() + running.cgroups.size();
  EXPECT_NE(again.out().find(fmt::format("Removed what an earlier run of this host left: 1 IPC socket directory, "
                                         "{} module cgroup{}",
                                         removed_cgroups, removed_cgroups == 1 ? "" : "s")),
            std::string::npos)
      << again.out();
  // The earlier run's waiting module does not live on beside the new run.
  EXPECT_TRUE(test::eventually([&] { return !alive(waiting.pid); }, 10s));

  // b still has all of its own.
  EXPECT_TRUE(fs::is_directory(of_b.ipc_dir)) << of_b.ipc_dir;
  for (const auto& cgroup : of_b.cgroups) EXPECT_TRUE(fs::is_directory(cgroup)) << cgroup;
  EXPECT_TRUE(alive(of_b.pid));

  // Its module's wait ends when it goes on, and with it the directory.
  ASSERT_EQ(::kill(host_b.pid(), SIGCONT), 0);
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(of_b.ipc_dir); }, 30s)) << host_b.out();
  // Both end with their shutdown, which leaves nothing of their modules.
  if (host_b.wait_for_output(kReady, 60s)) {
    ASSERT_EQ(::kill(host_b.pid(), SIGTERM), 0);
  }
  (void)host_b.wait_exit();
  ASSERT_EQ(::kill(again.pid(), SIGTERM), 0);
  EXPECT_EQ(again.wait_exit(), 0) << again.describe_end() << again.out();
}

}  // namespace
}  // namespace kyr::host::leftover_sweep_test
