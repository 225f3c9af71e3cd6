/*
 * Checks how a module's memory limit is set up and later checked, using plain files in a temporary
 * directory in place of the kernel's. Setting up gives a limit object whose path is empty when no
 * cgroup could be used. The check compares the cgroup's own use with the limit, or falls back to
 * the resident memory of the whole process, which can only lead to a warning. The last test covers
 * the key-value limits that modules get by name.
 */
#include "core/runtime/native/memory_limits.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/log/log_capture.hpp"
#include "core/services/in_memory_kv_store.hpp"

namespace kyr::core::runtime::native {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own. The process id keeps test programs running side by side
// apart, and the counter keeps the tests within one process apart.
class CgroupRoot : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("kyr-cgroup-test-{}-{}", ::getpid(), ++counter_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before the next call reads it. An existing file is overwritten, which the table test relies on
  // for its status file.
  void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

  fs::path root_;
  // Static because GoogleTest makes a new fixture object for each test; an ordinary member would
  // start from 0 every time.
  static inline int counter_ = 0;
};

// Counts the direct children only: a directory with files in it counts as one.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST_F(CgroupRoot, ALimitGoesIntoTheKernelsMemoryMax) {
  // What the kernel makes in a cgroup v2 directory; the host only writes it.
  const auto dir = root_ / fmt::format("kyr-echo-{}", ::getpid());
  fs::create_directories(dir);
  // The file must exist beforehand: its presence is what tells a cgroup v2 directory from a plain
  // one, as the next test shows.
  write(dir / "memory.max", "max\n");
  auto limit = apply_cgroup_memory_limit("echo", 4096, root_);
  EXPECT_EQ(limit.cgroup_path(), dir);
  std::ifstream in(dir / "memory.max");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "4096");
}

TEST_F(CgroupRoot, NoCgroupLeavesNothingBehind) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  // A plain directory (cgroup v1's tmpfs, or no memory controller) gets no memory.max
  // from the kernel: the directory made for the module goes at once.
  {
    // The inner block ends the limit's life before the second count, so nothing is left behind
    // either while it is held or after it is dropped.
    auto limit = apply_cgroup_memory_limit("echo", 4096, root_);
    EXPECT_TRUE(limit.cgroup_path().empty());
    EXPECT_EQ(entries(root_), 0U);
  }
  EXPECT_EQ(entries(root_), 0U);
  const auto said = capture.sink().find(
      fmt::format("No cgroup v2 memory controller at {}. Using process-level monitoring.", root_.string()));
  ASSERT_TRUE(said);
  EXPECT_EQ(said->level, log::Level::Info);
  // A missing root is not made.
  auto limit = apply_cgroup_memory_limit("echo", 4096, root_ / "none" / "cgroup");
  EXPECT_TRUE(limit.cgroup_path().empty());
  EXPECT_FALSE(fs::exists(root_ / "none"));
  // The message names the full path that was tried, including the process id in the directory's
  // name, and gives the system's reason.
  EXPECT_TRUE(capture.sink().find(fmt::format("Cannot create cgroup at {} (requires privileges): No such file or "
                                              "directory. Using process-level monitoring.",
                                              (root_ / "none" / "cgroup" / fmt::format("kyr-echo-{}", ::getpid()))
                                                  .string())));
}

TEST_F(CgroupRoot, OnlyTheModulesOwnCgroupCanFailTheCheck) {
  struct Case {
    const char* name;
    std::optional<std::string> memory_current;  // none: no cgroup directory
    std::string status;
    std::uint64_t limit;
    std::string error;    // empty: the check passes
    std::string warning;  // empty: nothing logged
  };
  // 2048 kB is 2048 x 1024 = 2097152 bytes. The tab, the blanks and the carriage return around the
  // number must not disturb the parser.
  const std::string rss = "Name:\tkyr\nVmRSS:\t  2048 kB\r\nVmSwap: 0 kB\n";
  const std::string over =
      "Host resident memory of 2097152 bytes is above the 2097151 byte memory limit of module echo@1.0.0/a; without "
      "a cgroup of its own the limit is not enforced";
  // A limit may be reached but not passed: 4096 of 4096 is fine, 4097 is not. A cgroup file that
  // says max gives no number, so resident memory is used instead. In the overflow row the number
  // itself fits into 64 bits but its value in bytes does not, and it must be refused rather than
  // wrap round to a small figure.
  const Case cases[] = {
      {"cgroup use below", "4096\n", rss, 4096, "", ""},
      {"cgroup use above", "4097\n", rss, 4096, "Memory limit exceeded: limit 4096 bytes, current 4097 bytes", ""},
      {"cgroup says max: resident memory", "max\n", rss, 2'097'152, "", ""},
      {"cgroup says max, resident memory above", "max\n", rss, 2'097'151, "", over},
      {"resident memory at the limit", std::nullopt, rss, 2'097'152, "", ""},
      {"resident memory one byte over", std::nullopt, rss, 2'097'151, "", over},
      {"no VmRSS line", std::nullopt, "Name:\tkyr\n", 1, "",
       "Cannot check the memory of module echo@1.0.0/a: Runtime error: Cannot determine memory usage"},
      {"VmRSS without a number", std::nullopt, "VmRSS:\n", 1, "",
       "Cannot check the memory of module echo@1.0.0/a: Runtime error: Cannot parse VmRSS"},
      {"VmRSS overflowing", std::nullopt, "VmRSS: 18446744073709551615 kB\n", 1, "",
       "Cannot check the memory of module echo@1.0.0/a: Runtime error: Cannot parse VmRSS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the event count below covers this case alone.
    log::ScopedLogCapture capture;
    ASSERT_TRUE(capture.ok());
    const auto group = root_ / "g";
    fs::create_directories(group);
    if (c.memory_current) write(group / "memory.current", *c.memory_current);
    write(root_ / "status", c.status);
    // An empty path stands for a module without a cgroup, which sends the check to the status
    // file.
    ModuleMemoryLimit limit(c.memory_current ? group : fs::path(), c.limit);
    auto checked = check_memory_limit(limit, "echo@1.0.0/a", root_ / "status");
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().to_string().substr(0, c.error.size()), c.error);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(capture.sink().events().empty());
    } else {
      ASSERT_EQ(capture.sink().events().size(), 1U);
      EXPECT_EQ(capture.sink().events()[0].message, c.warning);
    }
    // Removes memory.current along with its directory, so that each case starts without the file
    // of the case before.
    fs::remove_all(group);
  }
  auto unreadable = resident_memory(root_ / "missing");
  ASSERT_FALSE(unreadable);
  // Searching backwards from position 0 matches only at the start, so this compares a prefix. The
  // system's own reason follows it and is left open.
  EXPECT_EQ(unreadable.error().to_string().rfind("Runtime error: Cannot read /proc/self/status: ", 0), 0U);
}

TEST_F(CgroupRoot, UnusableRootOrNameFallsBackWithAWarning) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  write(root_ / "file", "");
  // The root is a regular file here, so no directory can be made below it. The limit falls back to
  // an empty path and exactly one event is logged.
  auto under_file = apply_cgroup_memory_limit("echo", 1, root_ / "file");
  EXPECT_TRUE(under_file.cgroup_path().empty());
  EXPECT_EQ(capture.sink().events().size(), 1U);
  // These names would climb out of the root, reach into a subdirectory or leave the module without
  // a name, so none may become part of a path.
  for (const char* name : {"../escape", "a/b", "..", ""}) {
    auto limit = apply_cgroup_memory_limit(name, 1, root_);
    EXPECT_TRUE(limit.cgroup_path().empty()) << name;
  }
  // Nothing was created beside the one file.
  EXPECT_EQ(entries(root_), 1U);
}

// System modules are known by their exact name: a longer name or another case gets the passed
// values. Those are 50 for the write rate, 64 for the key size and 128 for the value size, and a
// system module ignores all three.
TEST(ModuleScopedKvTest, SystemModulesGetTheUncappedRateAndDefaultSizes) {
  auto store = services::InMemoryKvStore::create();
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t key_size;
    std::uint64_t value_size;
  };
  const Case cases[] = {
      {"registry", RateLimiter::kMaxRate, 1024, 1048576},
      {"admin-interface", RateLimiter::kMaxRate, 1024, 1048576},
      {"registry-extra", 50, 64, 128},
      {"Admin", 50, 64, 128},
  };
  for (const auto& c : cases) {
    auto kv = module_scoped_kv(ModuleId{c.name, "1.0.0", "i"}, store, 50, 64, 128);
    EXPECT_EQ(kv->write_limiter()->capacity(), c.capacity) << c.name;
    EXPECT_EQ(kv->max_key_size(), c.key_size) << c.name;
    EXPECT_EQ(kv->max_value_size(), c.value_size) << c.name;
  }
}

}  // namespace
}  // namespace kyr::core::runtime::native
