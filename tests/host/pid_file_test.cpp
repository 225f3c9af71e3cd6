/*
 * Drives PidFile against real files, each case in its own temporary directory, with the test
 * process itself as the holder. A holder comes from acquire, which yields either the object or an
 * error whose kind and full report text are compared. The lock lasts while that object lives or
 * until remove is called, so the scope of each variable decides what the next acquire meets. After
 * refusals the cases also check the disk, since a refused acquire must leave existing files as
 * they were and create none.
 */
#include "host/pid_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/common/files.hpp"
#include "support/read_text.hpp"

namespace kyr::host {
namespace {

using kyr::test::read_text;

TEST(PidFileTest, HoldsTheDigitsUnderALockUntilRemoved) {
  auto dir = core::TempDir::create("kyr-pid-").value();
  const auto path = dir.path() / "kyr.pid";
  // Longer than any pid, so the exact comparison below fails if acquire overwrites the start
  // without cutting off the old tail.
  std::ofstream(path) << "99999999999 stale content";

  auto first = PidFile::acquire(path);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(read_text(path), std::to_string(::getpid()));
  // The stale file was open to others; the host's is its owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second holder is refused while the first lives, and the file is left alone.
  auto second = PidFile::acquire(path);
  // Both attempts come from this one process, so the lock must also exclude its own process; a
  // classic fcntl record lock would let the second through.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), PidFileError::Kind::Locked);
  EXPECT_EQ(second.error().holder(), ::getpid());
  EXPECT_EQ(second.error().to_chain().report(),
            "Error: Another host is already running with data directory " + dir.path().native() +
                "\n\nCaused by:\n    " + path.native() + " is locked by the running process " +
                std::to_string(::getpid()) + "\n");
  EXPECT_EQ(read_text(path), std::to_string(::getpid()));

  auto removed = first->remove();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removing twice is no error: the result holds true when a file was deleted and false when there
  // was nothing left to delete.
  auto again = first->remove();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Once released, the next host takes it.
  auto third = PidFile::acquire(path);
  // The first holder is still in scope, so it is remove, not its destructor, that made way for
  // this one.
  ASSERT_TRUE(third);
}

// Only the file this holder wrote is removed: one that has taken its name since stays.
TEST(PidFileTest, RemoveLeavesAFileThatTookItsName) {
  auto dir = core::TempDir::create("kyr-pid-").value();
  const auto path = dir.path() / "kyr.pid";
  auto held = PidFile::acquire(path).value();
  // Unlinking first matters: writing to the existing name would reuse the held file, whereas this
  // makes a different file under the same path.
  std::filesystem::remove(path);
  std::ofstream(path) << "12345";
  auto removed = held.remove();
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(read_text(path), "12345");
}

TEST(PidFileTest, LockIsReleasedWhenTheHolderEndsWithoutRemoving) {
  auto dir = core::TempDir::create("kyr-pid-").value();
  const auto path = dir.path() / "kyr.pid";
  { auto held = PidFile::acquire(path).value(); }
  EXPECT_TRUE(std::filesystem::exists(path));  // a failed start leaves it
  // A leftover file does not block a start; only a live lock does.
  EXPECT_TRUE(PidFile::acquire(path));
}

TEST(PidFileTest, MissingDirectoryIsAWriteErrorAndCreatesNothing) {
  auto dir = core::TempDir::create("kyr-pid-").value();
  const auto path = dir.path() / "absent" / "kyr.pid";
  auto r = PidFile::acquire(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PidFileError::Kind::Write);
  EXPECT_EQ(r.error().to_chain().report(),
            "Error: Failed to write PID file at " + path.native() + "\n\nCaused by:\n    No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

// Whatever sits at kyr.pid is written through, so a planted entry must be refused
// before anything is truncated or created elsewhere.
TEST(PidFileTest, PlantedEntriesAreRefusedAndTheirTargetsLeftAlone) {
  struct Case {
    const char* name;
    void (*plant)(const std::filesystem::path& pid, const std::filesystem::path& target);
    // Decides whether the target is written before planting, which a hard link needs, and whether
    // it must be intact or still absent afterwards.
    bool target_exists;
  };
  const Case cases[] = {
      {"link to a file",
       [](const auto& pid, const auto& target) { std::filesystem::create_symlink(target, pid); }, true},
      {"link to nowhere",
       [](const auto& pid, const auto& target) { std::filesystem::create_symlink(target, pid); }, false},
      {"second name of a file",
       [](const auto& pid, const auto& target) { std::filesystem::create_hard_link(target, pid); }, true},
      {"fifo", [](const auto& pid, const auto&) { ASSERT_EQ(::mkfifo(pid.c_str(), 0644), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = core::TempDir::create("kyr-pid-").value();
    const auto path = dir.path() / "kyr.pid";
    const auto target = dir.path() / "precious";
    if (c.target_exists) std::ofstream(target) << "keep me";
    c.plant(path, target);

    auto r = PidFile::acquire(path);
    EXPECT_FALSE(r);
    // EXPECT_FALSE does not end the case, so the error is read only if there is one.
    if (!r) {
      EXPECT_EQ(r.error().kind(), PidFileError::Kind::NotRegular);
      EXPECT_EQ(r.error().to_chain().report(), "Error: Failed to write PID file at " + path.native() +
                                                   "\n\nCaused by:\n    " + path.native() +
                                                   " is a link or not a regular file; remove it if no host is running\n");
    }
    if (c.target_exists) {
      EXPECT_EQ(read_text(target), "keep me");
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

}  // namespace
}  // namespace kyr::host
