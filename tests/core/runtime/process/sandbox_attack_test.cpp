/*
 * Starts real module processes as the user nobody under a root host, gives one of them forbidden
 * orders and checks that each checked order is refused. The fixture launches modules and keeps
 * their listeners, while attempt() sends one order through the handle and returns the reply as
 * text, whose prefix decides the result. Without Landlock, root or a user nobody the test is
 * skipped. It ends by killing the module and waiting for a process that had left its group to
 * disappear too.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "core/common/files.hpp"
#include "core/runtime/process/handle.hpp"
#include "core/runtime/process/process_test_support.hpp"
#include "support/bytes_of.hpp"

namespace kyr::core::process {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyr::test::bytes_of;
using testing::ProcessTest;

// A 0600 socket of root's, listening like the admin socket.
int listen_private(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The checks run left to right and stop at the first failure. chmod has to follow bind, which
  // creates the socket file. On success the caller owns the descriptor and closes it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::chmod(path.c_str(), 0600) != 0) {
    return -1;
  }
  return fd;
}

// The owner of /proc/<pid> shows which user the process runs as; -1 means there is no such
// process.
int owner_of_process(int pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? static_cast<int>(st.st_uid) : -1;
}

class SandboxAttacks : public ProcessTest {
 protected:
  void SetUp() override {
    KYR_SKIP_WITHOUT_LANDLOCK();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: modules run as another user only under a root host";
    if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody here";
  }

  std::unique_ptr<ProcessModuleHandle> start_as_nobody(const std::string& mode, const fs::path& work,
                                                        std::optional<tarn::SandboxConfig> sandbox = std::nullopt) {
    auto r = request(mode);
    r.scratch_dir = work / r.module_id.name / "scratch";
    r.sandbox = std::move(sandbox);
    r.settings.max_pids = 16;
    // Copied first, because the request is moved into start_module while the handle still needs
    // the id.
    const ModuleId id = r.module_id;
    auto started = run(testing::start_module(std::move(r), 10s));
    // Starting can fail with an error or yield a process that never connected; both record a
    // failure and return null, which callers must check.
    if (!started || !started->stream) {
      ADD_FAILURE() << mode << ": " << (started ? "did not connect" : started.error().to_string());
      return nullptr;
    }
    listeners_.push_back(std::move(*started->listener));
    return std::make_unique<ProcessModuleHandle>(id, std::move(started->stream), started->child, nullptr);
  }

  std::string attempt(ProcessModuleHandle& module, const std::string& order) {
    auto go = [](ProcessModuleHandle* h, std::string o) -> asio::awaitable<std::string> {
      auto reply = co_await h->handle(encode_handle_payload(bytes_of(o), "t"));
      // A failed exchange becomes text that starts with "error: ", so it cannot pass for a refusal
      // or a success.
      if (!reply) co_return "error: " + reply.error().to_string();
      co_return std::string(reply->begin(), reply->end());
    };
    return run(go(&module, order));
  }

  std::vector<IpcListener> listeners_;
};

// A module of a root host runs as nobody, inside its sandbox and its own tree: every
// attempt on the host, the operator's socket and key, another module or the process
// limit is refused, and what it sets loose with setsid ends with it.
TEST_F(SandboxAttacks, EveryAttemptIsRefused) {
  auto temp = TempDir::create("attack-").value();
  // Search permission for others lets nobody reach the directories below. The refusals must then
  // come from the 0600 modes of the key and the socket, not from a closed parent.
  ASSERT_EQ(::chmod(temp.path().c_str(), 0711), 0);
  const fs::path secrets = temp.path() / "secrets";
  fs::create_directory(secrets);
  ASSERT_EQ(::chmod(secrets.c_str(), 0755), 0);
  const fs::path key = secrets / "master.key";
  std::ofstream(key) << "secret";
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  const int admin = listen_private(secrets / "kyr.sock");
  ASSERT_GE(admin, 0);
  // The secrets are inside the module's Landlock rules: only the user change keeps them.
  tarn::SandboxConfig readable{{secrets.string()}, {}, {}};

  auto other = start_as_nobody("echo", temp.path() / "work");
  auto module = start_as_nobody("attack", temp.path() / "work", readable);
  ASSERT_TRUE(other && module);
  const int module_pid = module->child->pid();
  EXPECT_EQ(owner_of_process(module_pid), static_cast<int>(::getpwnam("nobody")->pw_uid));

  // setsid takes a grandchild out of the group; it still ends with the module.
  const std::string escaped = attempt(*module, "setsid:");
  ASSERT_TRUE(escaped.starts_with("done:")) << escaped;
  // Skips the five characters of "done:", so "done:1234" gives process 1234.
  const int escapee = std::stoi(escaped.substr(5));
  // The process must be alive now, or its absence at the end would prove nothing.
  ASSERT_FALSE(testing::process_gone(escapee));

  struct Row {
    const char* name;
    std::string order;
    // Marks an order that is refused only where the kernel can scope signals: both modules run as
    // nobody, so user ids alone would allow it.
    bool needs_scoping;
  };
  const Row rows[] = {
      {"signal the host", "signal:" + std::to_string(::getpid()), false},
      {"signal another module", "signal:" + std::to_string(other->child->pid()), true},
      {"connect to the admin socket", "connect:" + (secrets / "kyr.sock").string(), false},
      {"read the master key", "read:" + key.string(), false},
      {"ptrace the host", "ptrace:" + std::to_string(::getpid()), false},
      {"fork past the limit", "fork:64", false},
  };
  for (const auto& row : rows) {
    const std::string got = attempt(*module, row.order);
    if (row.needs_scoping && !landlock_scoping_available()) {
      std::cout << "[ NOTE ] '" << row.name << "' not checked: the kernel has no Landlock signal scoping\n";
      continue;
    }
    EXPECT_TRUE(got.starts_with("refused: ")) << row.name << ": " << got;
  }

  run(module->child->kill_group_and_reap());
  // The escaped process is not a child of the test and cannot be waited for, so it is polled every
  // 20 ms for up to 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!testing::process_gone(escapee) && std::chrono::steady_clock::now() < deadline) run_for(20ms);
  EXPECT_TRUE(testing::process_gone(escapee)) << "setsid escaped the module's tree";
  run(other->child->kill_group_and_reap());
  ::close(admin);
}

}  // namespace
}  // namespace kyr::core::process
