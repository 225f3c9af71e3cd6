/*
 * Exercises how sandbox paths are resolved and judged, how a Landlock ruleset is built from them,
 * and how a start ends when the restriction cannot be applied. The path tests work on links and
 * folders in a temporary directory and compare the result, or the refusal, as text. The build test
 * needs a kernel with Landlock and is skipped elsewhere. The last test starts a process with a
 * descriptor that is no ruleset and compares the child processes before and after.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "core/common/files.hpp"
#include "core/runtime/process/launch.hpp"
#include "core/runtime/process/sandbox.hpp"

namespace kyr::core::process {
namespace {

namespace fs = std::filesystem;

// Links are followed where the ruleset is built; the root and other processes' roots are
// refused whatever way they are named.
TEST(SandboxPaths, ResolutionFollowsLinksAndRefusesForeignRoots) {
  auto temp = TempDir::create("sandbox-").value();
  // The expected results are compared as text with fully resolved paths, so the base must hold no
  // link itself; a linked temporary directory would otherwise fail the cases.
  const fs::path base = fs::canonical(temp.path());
  fs::create_directories(base / "real" / "inner");
  fs::create_directory_symlink(base / "real", base / "abs-link");
  // A relative target counts from the link's own directory, so this one leads to real/inner under
  // the base.
  fs::create_directory_symlink("real/inner", base / "rel-link");
  fs::create_directory_symlink("/proc/self/root", base / "to-proc-root");
  // The two links name each other, so following either never ends. A link may be made before its
  // target exists, which is why the first call succeeds.
  fs::create_directory_symlink("loop-b", base / "loop-a");
  fs::create_directory_symlink("loop-a", base / "loop-b");
  struct Case {
    std::string path;
    std::string resolved;  // empty: refused
  };
  // The order of steps shows in rel-link/../..: the link is followed first, giving real/inner, and
  // the two steps up then end at the base. Folding the dots as text would end one level above the
  // base. A missing tail is kept: abs-link/missing/deeper becomes real/missing/deeper. A relative
  // path is refused, not taken from the current directory.
  const Case cases[] = {
      {(base / "real").string(), (base / "real").string()},
      {(base / "abs-link" / "inner").string(), (base / "real" / "inner").string()},
      {(base / "rel-link").string(), (base / "real" / "inner").string()},
      {(base / "rel-link" / ".." / "..").string(), base.string()},
      {(base / "abs-link" / "missing" / "deeper").string(), (base / "real" / "missing" / "deeper").string()},
      {"/", "/"},
      {"/proc/self/root", ""},
      {"/proc/1/root/etc", ""},
      {"/proc/self/cwd", ""},
      {"/proc/thread-self/root", ""},
      {"/proc/1/task/1/root", ""},
      {(base / "to-proc-root" / "etc").string(), ""},
      {(base / "loop-a").string(), ""},
      {"relative/path", ""},
  };
  for (const auto& c : cases) {
    auto got = resolve_sandbox_path(c.path);
    if (c.resolved.empty()) {
      EXPECT_FALSE(got) << c.path << " -> " << (got ? got->string() : "");
    } else {
      // This has to stop the test on failure, because the next line reads the value.
      ASSERT_TRUE(got) << c.path << ": " << got.error();
      EXPECT_EQ(got->string(), c.resolved) << c.path;
    }
  }
}

// The search climbs until something exists: a/b has neither part, so it ends at the temporary
// directory. An absolute path ends at the root at the latest, while a relative one with no
// existing part gives no result.
TEST(SandboxPaths, NearestExistingAncestor) {
  auto temp = TempDir::create("sandbox-").value();
  // The unnamed stream is closed at the end of the statement, so the file exists before the first
  // lookup.
  std::ofstream(temp.path() / "file") << "x";
  EXPECT_EQ(nearest_existing_ancestor(temp.path() / "file"), temp.path() / "file");
  EXPECT_EQ(nearest_existing_ancestor(temp.path() / "a" / "b"), temp.path());
  EXPECT_EQ(nearest_existing_ancestor("/no-such-top/x"), fs::path("/"));
  EXPECT_EQ(nearest_existing_ancestor("no-such-relative/x"), std::nullopt);
}

// Every module runs as the same user: a manifest entry may neither contain nor reach into
// the data directory or another module's folder, however it is spelt, and a missing path
// is judged by the directory its rule would cover. The own scratch stays grantable.
TEST(SandboxPaths, EntriesStayOutOfTheDataDirectoryAndOtherModules) {
  auto temp = TempDir::create("sandbox-").value();
  const fs::path base = fs::canonical(temp.path());
  const fs::path data = base / "data";
  const fs::path modules = data / "modules";
  const fs::path own = modules / "mine" / "scratch";
  // This also creates the data and modules directories above it. The names local, later, cache and
  // gone are never created, so their cases take the route for missing paths.
  fs::create_directories(own);
  fs::create_directories(modules / "theirs" / "scratch");
  fs::create_directories(base / "outside" / "deep");
  fs::create_directory_symlink(modules / "theirs", base / "alias");
  fs::create_directory_symlink(base, base / "up");
  // The order matters: the data directory, the folder that holds the modules, then the one scratch
  // directory that stays open to this module.
  const SandboxFences fences{data, modules, own};
  const std::string tail = "; a module reaches only its own scratch directory";
  struct Case {
    std::string entry;
    std::string outcome;  // the granted path, or the refusal
  };
  const auto p = [](const fs::path& path) { return path.string(); };
  // Missing paths are judged twice, by their name and by what exists above them. outside/later
  // falls back to outside and is granted, but later/file falls back to the base, which holds the
  // data directory, and is refused. modules/gone/x is refused by name already, though the folder
  // gone does not exist. Text in brackets names the resolved path where a link or dots led
  // elsewhere; a mere trailing slash adds none.
  const Case cases[] = {
      {p(base / "outside"), p(base / "outside")},
      {p(base / "outside" / "later"), p(base / "outside")},
      {p(own), p(own)},
      {p(own / "cache" / "new"), p(own)},
      {p(data), "sandbox.fs_read path '" + p(data) + "' contains the host's data directory" + tail},
      {p(base), "sandbox.fs_read path '" + p(base) + "' contains the host's data directory" + tail},
      {p(data) + "/", "sandbox.fs_read path '" + p(data) + "/' contains the host's data directory" + tail},
      {p(modules), "sandbox.fs_read path '" + p(modules) + "' contains the modules' folders" + tail},
      {p(data / "local"), "sandbox.fs_read path '" + p(data / "local") + "' lies inside the host's data directory" + tail},
      {p(modules / "theirs" / "scratch"), "sandbox.fs_read path '" + p(modules / "theirs" / "scratch") +
                                              "' reaches into another module's folder '" + p(modules / "theirs") + "'" +
                                              tail},
      {p(modules / "mine"),
       "sandbox.fs_read path '" + p(modules / "mine") + "' lies in the module's own folder outside its scratch directory" +
           tail},
      {p(base / "alias" / "scratch"), "sandbox.fs_read path '" + p(base / "alias" / "scratch") + "' (resolved to '" +
                                          p(modules / "theirs" / "scratch") + "') reaches into another module's folder '" +
                                          p(modules / "theirs") + "'" + tail},
      {p(base / "outside" / "deep" / ".." / ".." / "data" / "modules" / "theirs"),
       "sandbox.fs_read path '" + p(base / "outside" / "deep" / ".." / ".." / "data" / "modules" / "theirs") +
           "' (resolved to '" + p(modules / "theirs") + "') reaches into another module's folder '" +
           p(modules / "theirs") + "'" + tail},
      {p(base / "up" / "data"), "sandbox.fs_read path '" + p(base / "up" / "data") + "' (resolved to '" + p(data) +
                                    "') contains the host's data directory" + tail},
      {p(base / "later" / "file"), "sandbox.fs_read path '" + p(base / "later" / "file") +
                                       "' does not exist, so its rule would cover '" + p(base) +
                                       "', which contains the host's data directory" + tail},
      {p(modules / "gone" / "x"), "sandbox.fs_read path '" + p(modules / "gone" / "x") +
                                      "' reaches into another module's folder '" + p(modules / "gone") + "'" + tail},
  };
  for (const auto& c : cases) {
    auto got = sandbox_entry_target("fs_read", c.entry, fences);
    // Grant and refusal are folded into one string, so a changed wording of a refusal fails here
    // as well as a changed decision.
    EXPECT_EQ(got ? got->string() : got.error(), c.outcome) << c.entry;
  }
  // Without fences only the root is refused.
  EXPECT_EQ(sandbox_entry_target("fs_write", p(data), {}).value_or("refused").string(), p(data));
  // Nothing of this path exists, so its rule would cover the root, which is refused even with
  // empty fences.
  EXPECT_FALSE(sandbox_entry_target("fs_write", "/no-such-top/x", {}));
}

// Building refuses what would open the whole file system, and otherwise yields a ruleset
// even for entries that do not exist yet.
TEST(SandboxPaths, RulesetBuildRefusesTheRoot) {
  if (auto abi = landlock_abi_version(); !abi) GTEST_SKIP() << "Landlock unavailable: " << abi.error();
  auto temp = TempDir::create("sandbox-").value();
  // The socket file is never created, and neither is the writable directory set below.
  SandboxInputs inputs{"/nonexistent", (temp.path() / "ipc.sock").string(), "/usr/bin/true", std::nullopt, {}};
  inputs.config.fs_write = {(temp.path() / "later" / "data").string()};
  inputs.config.fs_read = {"/etc/hostname"};
  auto built = build_sandbox_ruleset(inputs);
  ASSERT_TRUE(built) << built.error();
  EXPECT_GE(built->fd(), 0);

  // The other inputs stay as they were in the successful build, so the refusal comes from this
  // path alone.
  inputs.executable = "/true";  // its directory would be the root
  auto refused = build_sandbox_ruleset(inputs);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("root directory"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace kyr::core::process

namespace kyr::core::process {
namespace {

// A restriction that fails in the child stops it before exec, and the start reports the
// child's error; nothing of the child is left behind.
std::set<std::string> children() {
  // Linux lists children by the thread that created them, so the lists of all threads are joined.
  // An exited child stays listed until it is waited for, which lets the comparison notice a
  // zombie.
  std::set<std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string pid;
    while (in >> pid) out.insert(pid);
  }
  return out;
}

TEST(LaunchRestriction, FailedRestrictionFailsTheStart) {
  // The test process may already have children, so the later check compares with this set and not
  // with an empty one.
  const auto before = children();
  // A valid open descriptor, but not a ruleset: the restriction fails whether or not the kernel
  // has Landlock, so no skip is needed.
  const int not_a_ruleset = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_a_ruleset, 0);
  LaunchSpec spec;
  spec.program = "/bin/true";
  spec.environment = std::vector<std::string>{};
  spec.landlock_ruleset = not_a_ruleset;
  auto launched = launch_process(spec);
  ::close(not_a_ruleset);
  // The descriptor is already closed here, so a failing check leaves nothing open.
  ASSERT_FALSE(launched);
  EXPECT_NE(launched.error(), 0);
  // The failed child was collected: no new child of ours is left.
  EXPECT_EQ(children(), before);
}

}  // namespace
}  // namespace kyr::core::process
