/*
 * Runs interpreter detection against shell scripts written into a temporary directory, which is
 * the detector's whole search path, so the results don't depend on what the machine has installed.
 * `fake` writes a script, `detect` runs a new detector over the directory, and the tests compare
 * the path, version and compatibility that come back. Further tests cover a probe that hangs, a
 * repeated detection, and path lookup through the home directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/runtime/process/interpreter.hpp"
#include "core/runtime/process/process_test_support.hpp"

namespace kyr::core::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessTest;

// Fake interpreters in a PATH of their own: shell scripts printing what a real one would.
class Interpreters : public ProcessTest {
 protected:
  void SetUp() override { dir_ = TempDir::create("interp-").value(); }

  // The temporary stream closes at the end of its statement, so the script is flushed before it is
  // run; Linux refuses to execute a file that is still open for writing.
  void fake(const std::string& name, const std::string& body) {
    const fs::path file = dir_->path() / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }

  Result<InterpreterInfo> detect(InterpreterKind kind, std::chrono::milliseconds limit = 5000ms) {
    InterpreterDetector detector(dir_->path().string(), limit);
    return run(detector.detect_interpreter(kind));
  }

  std::optional<TempDir> dir_;
};

TEST_F(Interpreters, VersionsAreReadAsEachKindPrintsThem) {
  struct Case {
    const char* name;
    InterpreterKind kind;
    std::vector<std::pair<std::string, std::string>> programs;
    std::string found;  // program name, empty: not found
    std::string version;
    bool compatible;
  };
  // Too old and not found are different results: 3.8.10 is reported with `compatible` false, while
  // "3.12", lacking a third part, counts as no interpreter. A nonzero exit status doesn't spoil a
  // readable version.
  const Case cases[] = {
      {"python", InterpreterKind::Python, {{"python3", "echo Python 3.11.4"}}, "python3", "3.11.4", true},
      {"old python", InterpreterKind::Python, {{"python3", "echo Python 3.8.10"}}, "python3", "3.8.10", false},
      {"stderr only", InterpreterKind::Python, {{"python", "echo Python 2.7.18 >&2"}}, "", "", false},
      {"two-part version", InterpreterKind::Python, {{"python3", "echo Python 3.12"}}, "", "", false},
      {"failing status", InterpreterKind::Python, {{"python3", "echo Python 3.10.1; exit 3"}}, "python3", "3.10.1", true},
      {"node", InterpreterKind::NodeJs, {{"node", "echo v20.11.1"}}, "node", "20.11.1", true},
      {"nodejs only", InterpreterKind::NodeJs, {{"nodejs", "echo v18.0.0"}}, "nodejs", "18.0.0", true},
      {"ruby", InterpreterKind::Ruby, {{"ruby", "echo 'ruby 3.2.2p53 (2023-03-30 revision e51014f9c0) [x86_64-linux]'"}},
       "ruby", "3.2.2", true},
      {"dotnet", InterpreterKind::DotNet, {{"dotnet", "echo 8.0.100"}}, "dotnet", "8.0.100", true},
      {"old dotnet", InterpreterKind::DotNet, {{"dotnet", "echo 7.0.410"}}, "dotnet", "7.0.410", false},
  };
  for (const auto& c : cases) {
    // Each row needs an empty directory: a `python3` left by an earlier row would be found in
    // "stderr only", which expects nothing.
    SetUp();
    for (const auto& [name, body] : c.programs) fake(name, body);
    auto got = detect(c.kind);
    if (c.found.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(),
                fmt::format("Runtime error: {} interpreter not found on system", interpreter_kind_name(c.kind)));
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->path, (dir_->path() / c.found).string()) << c.name;
    EXPECT_EQ(got->version.to_string(), c.version) << c.name;
    EXPECT_EQ(got->compatible, c.compatible) << c.name;
  }
}

// A probe that never ends is killed at the limit (with its group) and the next
// candidate is tried.
TEST_F(Interpreters, HangingProbeIsKilled) {
  log::ScopedLogCapture capture;
  fake("python3", "echo $$ > \"${0%/*}/hung.pid\"; exec /bin/sleep 600");
  fake("python", "echo Python 3.11.2");
  const auto start = std::chrono::steady_clock::now();
  auto got = detect(InterpreterKind::Python, 2000ms);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->path, (dir_->path() / "python").string());
  // A loose bound for slow machines: far above the 2 s limit, far below the 600 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(capture.sink().count("Interpreter version probe timed out, killed"), 1u);
  // Stays 0 if the file is missing, and the assertion then stops the test before a meaningless pid
  // is checked.
  int hung = 0;
  std::ifstream(dir_->path() / "hung.pid") >> hung;
  ASSERT_GT(hung, 0);
  EXPECT_TRUE(testing::process_gone(hung));
}

TEST_F(Interpreters, SecondDetectionIsAnsweredFromTheCache) {
  // Each run appends a line, so the file's content counts how often the script was started.
  fake("node", "echo run >> \"${0%/*}/runs\"; echo v20.1.0");
  InterpreterDetector detector(dir_->path().string());
  ASSERT_TRUE(run(detector.detect_interpreter(InterpreterKind::NodeJs)));
  ASSERT_TRUE(run(detector.detect_interpreter(InterpreterKind::NodeJs)));
  std::ifstream runs(dir_->path() / "runs");
  std::string all((std::istreambuf_iterator<char>(runs)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "run\n");
}

TEST(InterpreterPath, TildeEntriesUseTheHomeDirectory) {
  auto temp = TempDir::create("home-").value();
  fs::create_directory(temp.path() / "bin");
  std::ofstream(temp.path() / "bin" / "tool") << "#!/bin/sh\n";
  fs::permissions(temp.path() / "bin" / "tool", fs::perms::owner_all);
  // Copied before `setenv`, which may invalidate the pointer from `getenv`; afterwards `old` only
  // serves as a null check.
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", temp.path().c_str(), 1);
  // No shell expands the tilde here, so the lookup must do it, after passing over a directory that
  // doesn't exist.
  EXPECT_EQ(locate_in_path("tool", std::string("/nonexistent:~/bin")), (temp.path() / "bin" / "tool").string());
  EXPECT_EQ(locate_in_path("tool", std::nullopt), std::nullopt);
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace kyr::core::process
