// How three kyr-host processes judge each other's health: a node that comes back is not
// declared failed again while it answers, and a healthy formation, a clean stop and a
// clean re-join log no error or warning.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "support/echo_call.hpp"
#include "support/events_module.hpp"
#include "support/eventually.hpp"
#include "support/kyr_process.hpp"
#include "support/mesh_host_admin.hpp"
#include "support/mesh_host_cluster.hpp"
#include "support/read_text.hpp"

namespace kyr::host::mesh_node_health_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::occurrences;

constexpr const char* kA = "node-a";
constexpr const char* kB = "node-b";
constexpr const char* kC = "node-c";

class NodeHealth : public ::testing::Test, protected test::OperatorMesh {
 protected:
  void SetUp() override { form({kA, kB, kC}); }

  static void deploy_echo(const fs::path& data_dir) {
    const auto examples = fs::path(KYR_BINARY_DIR) / "examples";
    fs::create_directories(data_dir / "modules" / "examples");
    fs::copy_file(examples / "echo-wasm.kyrz", data_dir / "modules" / "examples" / "echo-wasm.kyrz",
                  fs::copy_options::overwrite_existing);
    std::ofstream(data_dir / "modules.toml") << "version = \"1.0\"\n[[modules]]\nbundle = \"examples/echo-wasm.kyrz\"\n";
  }

  test::EchoCall call(const std::string& node, const std::string& text, std::chrono::milliseconds timeout) {
    return test::send_echo(home_.path(), cluster_->data_dir(node), "echo.wasm", text, timeout);
  }

  // What the two hosts that stay up said of node-c (only the leader declares).
  std::string survivors_said() { return cluster_->host(kA).out() + cluster_->host(kB).out(); }

};

// node-c is killed and started again, at random points of the leader's 5 s transport
// breaker window, several times. Each death may be declared once; once node-c is back
// and answering, the leader never declares it failed again, and never fails it over a
// second time for the same death.
TEST_F(NodeHealth, ANodeRestartedInsideTheBreakerWindowIsNotDeclaredFailedAgain) {
  deploy_echo(cluster().data_dir(kC));
  ASSERT_TRUE(cluster().start_all());
  ASSERT_TRUE(test::eventually([&] { return call(kA, "warm-up", 2000ms).answered; }, 60s)) << cluster().outputs();

  constexpr int kRounds = 5;
  const std::string detected = "Node node-c detected as FAILED";
  const std::string failover = "Node failure detected: node-c, triggering automatic failover";
  const std::string recovered = "Node node-c has recovered";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 4500);
  std::size_t false_failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto detected_before = occurrences(survivors_said(), detected);
    const auto failovers_before = occurrences(survivors_said(), failover);
    const auto recovered_before = occurrences(survivors_said(), recovered);
    cluster().kill9(kC);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    cluster().start(kC);
    ASSERT_TRUE(cluster().wait_ready(kC)) << "round " << round;
    ASSERT_TRUE(test::eventually([&] { return call(kA, "round-" + std::to_string(round), 2000ms).answered; }, 60s))
        << "round " << round << cluster().outputs();
    // A death the leader noticed ends in its recovery.
    const bool declared = occurrences(survivors_said(), detected) > detected_before;
    if (declared) {
      EXPECT_TRUE(test::eventually([&] { return occurrences(survivors_said(), recovered) > recovered_before; }, 20s))
          << "round " << round << cluster().outputs();
    }
    // Well past the monitor's detection time while node-c answers.
    const auto detected_back = occurrences(survivors_said(), detected);
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(1500ms);
      EXPECT_TRUE(call(kA, "alive-" + std::to_string(round) + "-" + std::to_string(i), 3000ms).answered)
          << "round " << round;
    }
    const auto detected_after = occurrences(survivors_said(), detected);
    false_failures += detected_after - detected_back;
    EXPECT_EQ(detected_after, detected_back) << "round " << round << ": declared failed while it answered\n"
                                             << cluster().outputs();
    EXPECT_LE(detected_after - detected_before, 1u) << "round " << round;
    EXPECT_LE(occurrences(survivors_said(), failover) - failovers_before, 1u)
        << "round " << round << ": more than one failover for one death";
  }
  std::cout << false_failures << " false failures over " << kRounds << " restarts\n";
}

// The live processes whose program lies under `dir` and is named `program`.
std::vector<pid_t> processes_of(const fs::path& dir, const std::string& program) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = test::read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
    const auto cmdline = test::read_text(entry.path() / "cmdline");
    const fs::path started(cmdline.substr(0, cmdline.find('\0')));
    if (started.native().starts_with(dir.native() + "/") && started.filename() == program) {
      pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return pids;
}

// Two modules on one node N: the WebAssembly echo and one of the two replicas of a
// process module, whose process on N is stopped (SIGSTOP: alive, silent). From the node
// that runs no replica, requests that reach the stopped one end at their deadline with
// its time-out; the echo beside it on N answers every request meanwhile; N is never
// declared failed, and the stopped process is not killed as an orphan.
TEST_F(NodeHealth, AHungModuleTakesNeitherItsNeighbourNorItsNodeDown) {
  if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
  const auto work = core::TempDir::create("kyr-node-health-bundle-").value();
  fs::permissions(work.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  test::write_events_module(work.path() / "events-h", "events-h", {}, {}, 20000, "[placement]\nreplicas = 2\n");
  const auto bundle = work.path() / "events-h.kyrz";
  const auto packed = test::run_kyr_process(
      work.path(), home_.path(), {"bundle", "pack", (work.path() / "events-h").native(), "-o", bundle.native()},
      {"NO_COLOR=1"});
  ASSERT_EQ(packed.status, 0) << packed.err << packed.out;

  // Placement is by the modules' random instance ids: the formation starts again until
  // the echo's node runs a replica too.
  std::string host_node;
  std::string caller;
  for (int attempt = 0; attempt < 6 && caller.empty(); ++attempt) {
    if (attempt > 0) {
      for (const char* id : {kA, kB, kC}) cluster().kill9(id);
      for (const char* id : {kA, kB, kC}) fs::remove_all(cluster().data_dir(id));
    }
    const auto data = cluster().data_dir(kC);
    deploy_echo(data);
    fs::copy_file(bundle, data / "modules" / "examples" / "events-h.kyrz", fs::copy_options::overwrite_existing);
    std::ofstream(data / "modules.toml", std::ios::app) << "[[modules]]\nbundle = \"examples/events-h.kyrz\"\n";
    ASSERT_TRUE(cluster().start_all());
    const std::string placed = "is placed on [\"";
    ASSERT_TRUE(cluster().host(kC).wait_for_output("Successfully bootstrapped", 60s)) << cluster().host(kC).out();
    host_node = kC;  // unless its placement names another
    const auto out = cluster().host(kC).out();
    for (auto at = out.find("Module echo-wasm@"); at != std::string::npos; at = out.find("Module echo-wasm@", at + 1)) {
      const auto p = out.find(placed, at);
      if (p == std::string::npos || out.find('\n', at) < p) continue;
      host_node = out.substr(p + placed.size(), out.find('"', p + placed.size()) - p - placed.size());
    }
    std::vector<std::string> without;
    bool on_host = false;
    ASSERT_TRUE(test::eventually(
        [&] {
          without.clear();
          std::size_t running = 0;
          for (const char* id : {kA, kB, kC}) {
            const auto n = processes_of(cluster().data_dir(id), "process_fixture").size();
            running += n;
            if (n == 0) without.push_back(id);
            if (id == host_node) on_host = n == 1;
          }
          return running == 2;
        },
        90s))
        << cluster().outputs();
    if (on_host) caller = without.front();
  }
  ASSERT_FALSE(caller.empty()) << "the echo's node never ran a replica";

  const auto events = [&](const std::string& text, std::chrono::milliseconds timeout) {
    return test::send_echo(home_.path(), cluster().data_dir(caller), "events.h", text, timeout);
  };
  ASSERT_TRUE(test::eventually([&] { return call(caller, "warm-up", 2000ms).answered; }, 60s)) << cluster().outputs();
  ASSERT_TRUE(test::eventually([&] { return events("pid", 3000ms).answered && events("pid", 3000ms).answered; }, 90s))
      << cluster().outputs();
  const auto stopped = processes_of(cluster().data_dir(host_node), "process_fixture");
  ASSERT_EQ(stopped.size(), 1u);
  ASSERT_EQ(::kill(stopped[0], SIGSTOP), 0);

  std::vector<std::future<test::EchoCall>> sent;
  std::size_t answered = 0;
  for (int i = 0; i < 15; ++i) {
    // Two at a time: the round-robin turn is shared with the echo's requests.
    for (int k = 0; k < 2; ++k) sent.push_back(std::async(std::launch::async, [&] { return events("received", 2500ms); }));
    std::this_thread::sleep_for(300ms);
    const auto c = call(caller, "beside-" + std::to_string(i), 3000ms);
    EXPECT_TRUE(c.answered) << i << ": " << test::describe(c);
    if (c.answered) ++answered;
  }
  std::size_t timed_out = 0;
  for (auto& f : sent) {
    const auto c = f.get();
    if (c.answered) continue;  // another node's instance
    ++timed_out;
    EXPECT_NE(c.error.find("Timeout"), std::string::npos) << test::describe(c);
  }
  std::cout << answered << " of 15 requests to the neighbour answered; " << timed_out
            << " requests reached the stopped module\n";
  EXPECT_GT(timed_out, 0u) << "none reached the stopped module (pid " << stopped[0] << " on " << host_node
                           << ", asked from " << caller << ")" << cluster().outputs();
  std::size_t declared = 0;
  for (const char* id : {kA, kB, kC}) {
    declared += occurrences(cluster().host(id).out(), "Node " + host_node + " detected as FAILED");
  }
  EXPECT_EQ(declared, 0u) << cluster().outputs();
  EXPECT_EQ(processes_of(cluster().data_dir(host_node), "process_fixture"), stopped) << "the stopped process was killed";
  ::kill(stopped[0], SIGCONT);
}

// The lines of a host's output that are errors, and the warnings of the node-to-node
// layers that judge health (transport, routing, health monitor): the level field stands
// after the time stamp, the target after the level.
std::vector<std::string> loud_lines(const std::string& output) {
  static const std::vector<std::string> kWatched = {"kyr_core::mesh::transport", "kyr_core::mesh::routing",
                                                    "kyr_core::mesh::health_monitor", "kyr_core::mesh::raft_v2::network"};
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const auto line = output.substr(start, end - start);
    start = end + 1;
    if (line.find(" ERROR ") != std::string::npos) {
      lines.push_back(line);
      continue;
    }
    const auto warn = line.find(" WARN ");
    if (warn == std::string::npos) continue;
    const auto target = line.substr(warn + 6);
    for (const auto& watched : kWatched) {
      if (target.starts_with(watched)) lines.push_back(line);
    }
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A formation that nothing disturbs stays quiet: no host logs an error, nor a warning
// about another's health or its links, however many health sweeps and pings go by.
TEST_F(NodeHealth, AHealthyFormationIsQuiet) {
  deploy_echo(cluster().data_dir(kC));
  ASSERT_TRUE(cluster().start_all());
  ASSERT_TRUE(test::eventually([&] { return call(kA, "warm-up", 2000ms).answered; }, 60s)) << cluster().outputs();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(call(kB, "quiet-" + std::to_string(i), 2000ms).answered);
  }
  for (const char* id : {kA, kB, kC}) {
    EXPECT_EQ(joined(loud_lines(cluster().host(id).out() + cluster().host(id).err())), "") << id;
  }
}

// A host stopped in order and started again on its data: it logs no error and no such
// warning on its way down or back, and nobody logs an error meanwhile.
TEST_F(NodeHealth, ACleanStopAndRejoinAreQuiet) {
  deploy_echo(cluster().data_dir(kC));
  ASSERT_TRUE(cluster().start_all());
  ASSERT_TRUE(test::eventually([&] { return call(kA, "warm-up", 2000ms).answered; }, 60s)) << cluster().outputs();
  EXPECT_EQ(cluster().stop(kB), 0) << cluster().host(kB).out();
  EXPECT_EQ(joined(loud_lines(cluster().host(kB).out() + cluster().host(kB).err())), "") << "node-b stopping";
  std::this_thread::sleep_for(3s);
  cluster().start(kB);
  ASSERT_TRUE(cluster().wait_ready(kB));
  ASSERT_TRUE(test::eventually([&] { return call(kB, "rejoined", 2000ms).answered; }, 60s)) << cluster().outputs();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(joined(loud_lines(cluster().host(kB).out() + cluster().host(kB).err())), "") << "node-b rejoining";
  for (const char* id : {kA, kC}) {
    std::string errors;
    for (const auto& line : loud_lines(cluster().host(id).out() + cluster().host(id).err())) {
      if (line.find(" ERROR ") != std::string::npos) errors += line + "\n";
    }
    EXPECT_EQ(errors, "") << id;
  }
}

}  // namespace
}  // namespace kyr::host::mesh_node_health_test
