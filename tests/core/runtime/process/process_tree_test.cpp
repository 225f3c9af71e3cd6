#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/common/files.hpp"
#include "core/runtime/process/process_test_support.hpp"
#include "core/runtime/process/process_tree.hpp"

namespace kyr::core::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessTest;

std::vector<int> read_tree_pids(const fs::path& file) {
  std::vector<int> out;
  std::ifstream in(file);
  for (int pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// Gone, or a zombie someone else collects: never one the host left uncollected.
bool gone_and_collected(int pid) {
  // Read without a stream: the process may go between open and read (ESRCH).
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream fields(text.substr(close + 1));
  char state = '?';
  int ppid = 0;
  fields >> state >> ppid;
  return state == 'Z' && ppid != ::getpid();
}

class ProcessTreeEscapes : public ProcessTest {
 protected:
  void SetUp() override { KYR_SKIP_WITHOUT_LANDLOCK(); }

  bool all_gone(const std::vector<int>& pids, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      bool gone = true;
      for (const int pid : pids) gone = gone && gone_and_collected(pid);
      if (gone) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      run_for(20ms);
    }
  }
};

// Whatever ended the leader (a crash or a stop it obeyed), nothing it started outlives
// it: not a child in its group, not one that ignores SIGTERM, not one that left the group
// with setsid and lost its parent. Both ways of holding the tree.
TEST_F(ProcessTreeEscapes, NothingOutlivesTheLeader) {
  struct Case {
    const char* kind;
    bool crash;
  };
  const Case cases[] = {{"group", true},  {"ignore-term", true}, {"setsid", true},
                        {"group", false}, {"ignore-term", false}, {"setsid", false}};
  for (const auto mode : {TreeContainment::Automatic, TreeContainment::ProcessGroup}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.kind) + (c.crash ? " after a crash" : " after a stop") +
                               (mode == TreeContainment::ProcessGroup ? ", process group" : ", automatic");
      auto temp = TempDir::create("tree-").value();
      ASSERT_EQ(::chmod(temp.path().c_str(), 0711), 0);
      auto r = request(std::string("tree:") + c.kind);
      r.scratch_dir = temp.path() / "scratch";
      r.settings.containment = mode;
      const ModuleId id = r.module_id;
      auto started = run(testing::start_module(std::move(r), 10s));
      ASSERT_TRUE(started && started->stream) << name << ": " << (started ? "" : started.error().to_string());
      ChildProcess child = *started->child;
      // The fixture writes the file before it connects.
      const auto pids = read_tree_pids(temp.path() / "scratch" / "tree.pids");
      ASSERT_EQ(pids.size(), 1u) << name;
      ASSERT_GT(pids[0], 0) << name;
      ASSERT_FALSE(gone_and_collected(pids[0])) << name;
      if (c.crash) {
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0) << name;
        (void)run(child.wait());
      } else {
        auto stopped = run(child.stop_gracefully(id, 5s));
        ASSERT_TRUE(stopped.has_value()) << name;
        EXPECT_FALSE(stopped->killed) << name << ": the leader obeys SIGTERM";
      }
      EXPECT_TRUE(all_gone(pids, 10s)) << name;
    }
  }
}

// A tree held by cgroups removes the directories it made once the module is gone.
TEST(ProcessTree, CgroupsAreRemovedWhenTheModuleEnds) {
  auto tree = ProcessTree::create("tree-test", 16);
  if (!tree->tracked_by_cgroup()) GTEST_SKIP() << "no writable cgroup hierarchy here; the fallback holds the tree";
  const auto dirs = tree->cgroup_dirs();
  ASSERT_FALSE(dirs.empty());
  for (const auto& dir : dirs) EXPECT_TRUE(fs::exists(dir)) << dir;
  const std::vector<int> fds = tree->join_fds();
  const pid_t leader = ::fork();
  if (leader == 0) {
    for (const int fd : fds) {
      if (::write(fd, "0", 1) != 1) ::_exit(126);
    }
    ::setsid();
    ::execl("/bin/sh", "sh", "-c", "sleep 60 & sleep 60 & wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ProcessTree::register_direct_child(leader);
  tree->close_join_fds();
  tree->set_leader(leader);
  std::this_thread::sleep_for(100ms);
  tree->kill_all();
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  ProcessTree::unregister_direct_child(leader);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the leader joined the cgroup and was killed with it";
  tree->leader_exited();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!tree->finish() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  for (const auto& dir : dirs) EXPECT_FALSE(fs::exists(dir)) << dir;
}

}  // namespace
}  // namespace kyr::core::process
