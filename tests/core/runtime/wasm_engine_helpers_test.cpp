// The engine's helper threads on a process that may use fewer processors than the
// machine has: as many as it may use, so that a large module's background compile
// cannot take every core from the host's own threads.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/wasm/wasm_engine.hpp"
#include "wasm_test_support.hpp"

namespace kyr::core::runtime::wasm {
namespace {

constexpr const char* kChildVariable = "KYR_ENGINE_HELPERS_CHILD";

// The threads of this process by name.
std::map<std::string, int> threads_by_name() {
  std::map<std::string, int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++out[name];
  }
  return out;
}

// Run in a child process pinned to one processor; skipped unless started so.
TEST(WasmEngineHelpers, Child) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run by WasmEngineHelpers.OnePerUsableProcessor";
  WasmSecurityConfig config;
  auto engine = WasmEngine::create(config);
  ASSERT_TRUE(engine.has_value());
  const auto bytes = testing::fixture_bytes("shapes");
  ASSERT_FALSE(bytes.empty());
  ASSERT_TRUE((*engine)->compile(bytes).has_value());
  const auto threads = threads_by_name();
  EXPECT_EQ(threads.count("kyr-js-helper") ? threads.at("kyr-js-helper") : 0, 1);
  EXPECT_EQ(threads.count("JS Helper"), 0u);
}

TEST(WasmEngineHelpers, OnePerUsableProcessor) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs a machine of two processors or more";
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  int first = 0;
  while (!CPU_ISSET(first, &usable)) ++first;
  // Built before the fork: the child only calls what is safe between fork and exec.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildVariable) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=WasmEngineHelpers.Child";
  char* argv[] = {exe, filter, nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(126);
    ::execve(exe, argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (its output is above)";
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
