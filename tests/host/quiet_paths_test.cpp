// What the real kyr-host says on healthy roads and when a process module dies under a
// request: a host serving one module of each runtime and stopped with SIGTERM warns of
// nothing it was not designed to, a native module written as the guide says is not told
// to declare what it does not use, and the caller of a module that died learns how.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "support/echo_call.hpp"
#include "support/eventually.hpp"
#include "support/events_module.hpp"
#include "support/example_modules.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"
#include "support/read_text.hpp"
#include "support/standalone_host.hpp"

namespace kyr::host::quiet_paths_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The warnings the host is built to give on these roads, each for a reason of its own:
// the release of the host's cluster, a native module without the optional entry points,
// a load announcement a module without an event-bus capability cannot make, and a
// machine where the host may not create cgroups (an unprivileged test run).
const std::vector<std::string> kDesignedWarnings = {
    "MeshCluster force_shutdown: cancelling all background tasks",
    "Module does not export kyr_module_init_full - using legacy C ABI v2.0 behavior",
    "This means KyrModule::init() was NOT called! Module may not be fully functional.",
    "Module does not export kyr_module_on_ready - legacy module without async initialization",
    "Failed to publish module.loaded event (non-fatal)",
    "Cannot create cgroup at ",
};

// The WARN and ERROR lines of a text log that are none of the designed ones.
std::vector<std::string> unexpected_warnings(const std::string& log) {
  static const std::regex level(R"(^\S+\s+(WARN|ERROR)\s)");
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, level)) continue;
    bool designed = false;
    for (const auto& text : kDesignedWarnings) designed = designed || line.find(": " + text) != std::string::npos;
    if (!designed) found.push_back(line);
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// The text of the guide's block marked `name` ("<!-- guide: NAME -->" above it).
std::string guide_block(const std::string& guide, const std::string& name) {
  const auto mark = guide.find("<!-- guide: " + name + " -->");
  if (mark == std::string::npos) return {};
  const auto open = guide.find("```", mark);
  const auto body = open == std::string::npos ? open : guide.find('\n', open);
  const auto close = body == std::string::npos ? body : guide.find("\n```", body);
  if (close == std::string::npos) return {};
  return guide.substr(body + 1, close - body);
}

// Runs a program found through PATH; its exit status, -1 when it could not run.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QuietPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
    // A root host starts process modules as an unprivileged user, who must pass through.
    fs::permissions(home(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::create_directories(data());
    ASSERT_EQ(test::run_kyr_process(home(), home(), {"identity", "init"}, {"NO_COLOR=1"}).status, 0);
  }
  void TearDown() override {
    if (host_) (void)host_->wait_exit(30s, SIGKILL);
  }

  fs::path home() const { return dir_.path(); }
  fs::path data() const { return dir_.path() / "data"; }

  // modules.toml naming `bundles` (paths under data/modules/, or absolute directories).
  void declare(const std::vector<std::string>& bundles) {
    std::ofstream toml(data() / "modules.toml");
    toml << "version = \"1.0\"\n";
    for (const auto& bundle : bundles) toml << "\n[[modules]]\nbundle = \"" << bundle << "\"\n";
  }

  void start() {
    host_.emplace(home(), std::vector<std::string>{"--data-dir", data().native()}, test::standalone_host_env(home()));
    ASSERT_TRUE(host_->wait_for_output(test::kHostReady, 120s)) << host_->out();
  }

  // The whole log of a host stopped the way an operator stops it.
  std::string stop_cleanly() {
    EXPECT_EQ(::kill(host_->pid(), SIGTERM), 0);
    EXPECT_EQ(host_->wait_exit(), 0) << host_->describe_end();
    auto log = host_->out();
    host_.reset();
    return log;
  }

  test::EchoCall ask(const std::string& service, const std::string& text) {
    return test::send_echo(home(), data(), service, text, 20000ms);
  }

  // The native guide's greeter, built as the guide builds it, in `dir`.
  void build_guide_greeter(const fs::path& dir) {
    const auto guide = test::read_text(fs::path(KYR_SOURCE_DIR) / "doc/modules/native.md");
    const auto source = guide_block(guide, "greeter/src/greeter.c");
    const auto manifest = guide_block(guide, "greeter/kyr.tarn");
    ASSERT_FALSE(source.empty() || manifest.empty()) << "the native guide's greeter blocks are gone";
    fs::create_directories(dir / "src");
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "src/greeter.c") << source;
    std::ofstream(dir / "kyr.tarn") << manifest;
    ASSERT_EQ(run_program({"cc", "-shared", "-fPIC", "-O2", "-Wall", "-I", std::string(KYR_SOURCE_DIR) + "/include",
                           (dir / "src/greeter.c").native(), "-o", (dir / "bin/libgreeter.so").native()}),
              0)
        << "cannot build the guide's greeter";
  }

  core::TempDir dir_ = core::TempDir::create("kyr-quiet-paths-").value();
  std::optional<test::HostProcess> host_;
};

TEST_F(QuietPaths, OneModuleOfEachRuntimeServesAndStopsWithoutWarnings) {
  test::copy_examples(data());
  start();
  for (const char* service : {"echo.native", "echo.process", "echo.wasm"}) {
    const auto call = ask(service, "hi");
    EXPECT_TRUE(call.answered && call.echoed == "hi") << service << ": " << test::describe(call);
  }
  const auto log = stop_cleanly();
  EXPECT_EQ(joined(unexpected_warnings(log)), "") << log;
  // The process module exits when told to: the end of its stream is no loss.
  EXPECT_EQ(test::occurrences(log, "IPC stream lost"), 0U);
  EXPECT_LE(test::occurrences(log, "force_shutdown: cancelling"), 1U);
}

TEST_F(QuietPaths, TheNativeGuidesModuleIsNotToldToDeclareWhatItDoesNotUse) {
  ASSERT_NO_FATAL_FAILURE(build_guide_greeter(home() / "greeter"));
  declare({(home() / "greeter").native()});
  start();
  const auto run = test::run_kyr_process(home(), home(),
                                         {"--data-dir", data().native(), "admin", "sendMessage", "--service",
                                          "greeter.hello", "--payload", "\"you\"", "--json"},
                                         {"NO_COLOR=1"});
  EXPECT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("\"hello\": \"you\""), std::string::npos) << run.out;
  const auto log = stop_cleanly();
  EXPECT_EQ(joined(unexpected_warnings(log)), "") << log;
  EXPECT_EQ(test::occurrences(log, "Add to [capabilities]"), 0U) << log;
  EXPECT_EQ(test::occurrences(log, "eventbus.publish = true"), 0U) << log;
}

// Each case's module dies its own way under a request; the caller, not only the log,
// learns how.
TEST_F(QuietPaths, TheCallerOfAModuleThatDiesLearnsHow) {
  struct Case {
    std::string letter;
    std::string order;  // "hang": killed with SIGKILL from outside while it holds the request
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a", "hang", "Module events-a@1.0.0 exited (signal SIGKILL) while handling the request"},
      {"b", "abort", "Module events-b@1.0.0 exited (signal SIGABRT) while handling the request"},
      {"c", "exit:3", "Module events-c@1.0.0 exited (code 3) while handling the request"},
  };
  std::vector<std::string> bundles;
  for (const auto& c : cases) {
    test::write_events_module(data() / "modules" / ("events-" + c.letter), "events-" + c.letter);
    bundles.push_back("events-" + c.letter);
  }
  declare(bundles);
  start();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    const std::string service = "events." + c.letter;
    const auto pid = ask(service, "pid");
    ASSERT_TRUE(pid.answered) << test::describe(pid);
    auto call = std::async(std::launch::async, [&] { return ask(service, c.order); });
    if (c.order == "hang") {
      // The module writes this just before it stops answering.
      ASSERT_TRUE(test::eventually([&] { return host_->out().find("hanging") != std::string::npos; }, 20s))
          << host_->out();
      ASSERT_EQ(::kill(std::stoi(pid.echoed), SIGKILL), 0);
    }
    const auto got = call.get();
    ASSERT_FALSE(got.answered) << test::describe(got);
    EXPECT_NE(got.error.find(c.expected), std::string::npos) << got.error;
    EXPECT_EQ(got.error.find("length prefix"), std::string::npos) << got.error;
  }
}

}  // namespace
}  // namespace kyr::host::quiet_paths_test
