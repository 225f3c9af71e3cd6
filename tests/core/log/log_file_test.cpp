// The host's log file: bounded on disk by its rotation, never opened through a link or
// on a FIFO.
#include "core/log/log_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace kyr::core::log {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written. A file that is missing or cannot be opened reads as an
// empty string, so empty text alone would not prove that the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LogFile, RotatesBySizeAndKeepsTheNewestFiles) {
  auto dir = TempDir::create("kyr-log-file-").value();
  const auto path = dir.path() / "host.log";
  auto file = LogFile::open({.path = path, .max_bytes = 100, .keep = 3});
  ASSERT_TRUE(file) << file.error().to_string();
  // Forty lines of about 34 bytes come to some 1360, while the live file and its three rotated
  // ones hold at most 400, so the oldest lines have to be dropped.
  for (int i = 0; i < 40; ++i) file->write(fmt::format("line {:03} ........................\n", i));
  // Every file within its size, no more than the kept ones, the newest lines last.
  for (const char* name : {"host.log", "host.log.1", "host.log.2", "host.log.3"}) {
    ASSERT_TRUE(fs::exists(dir.path() / name)) << name;
    EXPECT_LE(fs::file_size(dir.path() / name), 100U) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "host.log.4"));
  EXPECT_NE(read_all(path).find("line 039"), std::string::npos);
  EXPECT_NE(read_all(dir.path() / "host.log.1").find("line 03"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // Appended to across opens, counting what is already there.
  file = LogFile::open({.path = path, .max_bytes = 100, .keep = 3});
  ASSERT_TRUE(file);
  // A size that started from zero on reopening would let the file grow past its limit before the
  // next rotation.
  EXPECT_EQ(file->size(), fs::file_size(path));
}

TEST(LogFile, ALineLongerThanTheLimitGoesWholeIntoAFileOfItsOwn) {
  auto dir = TempDir::create("kyr-log-file-").value();
  const auto path = dir.path() / "host.log";
  auto file = LogFile::open({.path = path, .max_bytes = 10, .keep = 1});
  ASSERT_TRUE(file);
  file->write("short\n");
  const std::string long_line(50, 'x');
  // With 6 bytes already there and a limit of 10, these 51 force a rotation first; the line itself
  // is neither cut nor spread over several files.
  file->write(long_line + "\n");
  EXPECT_EQ(read_all(path), long_line + "\n");
  EXPECT_EQ(read_all(dir.path() / "host.log.1"), "short\n");
}

TEST(LogFile, RefusesALinkAndAFifoWithoutBlocking) {
  auto dir = TempDir::create("kyr-log-file-").value();
  const auto target = dir.path() / "elsewhere";
  std::ofstream(target) << "kept\n";
  fs::create_symlink(target, dir.path() / "link.log");
  EXPECT_FALSE(LogFile::open({.path = dir.path() / "link.log"}));
  EXPECT_EQ(read_all(target), "kept\n");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);
  // Opening a FIFO for writing normally waits for a reader, and there is none here, so a blocking
  // open would hang the test instead of failing it.
  auto fifo = LogFile::open({.path = dir.path() / "fifo.log"});
  ASSERT_FALSE(fifo);
}

}  // namespace
}  // namespace kyr::core::log
