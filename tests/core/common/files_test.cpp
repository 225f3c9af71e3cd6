#include "core/common/files.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "support/hostile_files.hpp"

namespace kyr::core {
namespace {

namespace fs = std::filesystem;

std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("kyr-files-");
    ASSERT_TRUE(dir) << dir.error().to_string();
    dir_.emplace(std::move(*dir));
  }
  const fs::path& root() const { return dir_->path(); }

  std::optional<TempDir> dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesContentAndLeavesNoTmp) {
  const fs::path file = root() / "state.json";
  const std::string contents[] = {"first", std::string("sec\0nd\n", 7), "", std::string(1 << 20, 'x')};
  for (const bool durable : {true, false}) {
    for (const auto& content : contents) {
      auto ok = write_file_atomic(file, content, {.durable = durable});
      ASSERT_TRUE(ok) << ok.error().to_string();
      EXPECT_EQ(contents_of(file), content);
      EXPECT_EQ(names_in(root()), std::set<std::string>{"state.json"});
    }
  }
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

// Each case names the step that fails and the system's reason; a link is refused
// where links are not to be followed.
TEST_F(FilesTest, ReadFileGivesTheBytesOrTheStepThatFailed) {
  const std::string bytes("a\0b\xff", 4);
  const fs::path data = root() / "data";
  ASSERT_TRUE(write_file_atomic(data, bytes));
  fs::create_symlink(data, root() / "link");
  fs::create_directory(root() / "dir");

  struct Case {
    const char* name;
    FollowLinks follow;
    std::optional<FileError::Kind> failure;  // none: reads `bytes`
    std::errc reason = {};
  };
  const Case cases[] = {
      {"data", FollowLinks::No, std::nullopt},
      {"link", FollowLinks::Yes, std::nullopt},
      {"link", FollowLinks::No, FileError::Kind::Open, std::errc::too_many_symbolic_link_levels},
      {"missing", FollowLinks::Yes, FileError::Kind::Open, std::errc::no_such_file_or_directory},
      {"dir", FollowLinks::Yes, FileError::Kind::Read, std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = read_file(root() / c.name, c.follow);
    auto raw = read_file<std::vector<std::uint8_t>>(root() / c.name, c.follow);
    if (!c.failure) {
      ASSERT_TRUE(text) << text.error().to_string();
      EXPECT_EQ(*text, bytes);
      ASSERT_TRUE(raw);
      EXPECT_EQ(*raw, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      continue;
    }
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), *c.failure);
    EXPECT_EQ(text.error().code(), c.reason);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().kind(), *c.failure);
  }
}

TEST_F(FilesTest, PathExistsTakesALinkByItsTargetUnlessToldNotTo) {
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  EXPECT_FALSE(path_exists(root() / "dangling"));
  EXPECT_TRUE(path_exists(root() / "dangling", FollowLinks::No));
  EXPECT_TRUE(path_exists(root()));
  EXPECT_FALSE(path_exists(root() / "missing", FollowLinks::No));
}

TEST_F(FilesTest, AtomicWriteDoesNotWriteThroughAStaleOrPlantedTmp) {
  const fs::path file = root() / "data";
  const fs::path victim = root() / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "keep me"));

  // A link where the .tmp sibling goes must be replaced, not followed.
  fs::create_symlink(victim, root() / "data.tmp");
  ASSERT_TRUE(write_file_atomic(file, "new"));
  EXPECT_EQ(contents_of(victim), "keep me");
  EXPECT_EQ(contents_of(file), "new");

  // Leftover from an interrupted write.
  { std::ofstream(root() / "data.tmp") << "half-writ"; }
  ASSERT_TRUE(write_file_atomic(file, "newer"));
  EXPECT_EQ(contents_of(file), "newer");
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"data", "victim"}));
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveNothingBehind) {
  const fs::path missing = root() / "no" / "such" / "file";
  auto no_parent = write_file_atomic(missing, "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind(), FileError::Kind::CreateFile);
  EXPECT_EQ(no_parent.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(names_in(root()).empty());

  // The rename step fails (the final name is a non-empty directory): the written
  // sibling must not be left behind, and the directory stays as it was.
  const fs::path target = root() / "target";
  fs::create_directories(target / "inner");
  auto over_dir = write_file_atomic(target, "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().kind(), FileError::Kind::Rename);
  EXPECT_NE(over_dir.error().to_string().find(target.string()), std::string::npos);
  EXPECT_EQ(names_in(root()), std::set<std::string>{"target"});
  EXPECT_EQ(names_in(target), std::set<std::string>{"inner"});
}

// A finished file takes its final name only when nothing is there: a file (or a link)
// that appeared meanwhile is left as it is, and the sibling never stays behind.
TEST_F(FilesTest, PublishedFilesNeverReplaceWhatIsThere) {
  const fs::path temp = root() / "db.new";
  const fs::path path = root() / "db";
  ASSERT_TRUE(write_file_atomic(temp, "made"));
  auto first = publish_file(temp, path);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(*first);
  EXPECT_EQ(contents_of(path), "made");
  EXPECT_EQ(names_in(root()), std::set<std::string>{"db"});

  ASSERT_TRUE(write_file_atomic(temp, "second"));
  auto second = publish_file(temp, path);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(*second);
  EXPECT_EQ(contents_of(path), "made");
  EXPECT_EQ(names_in(root()), std::set<std::string>{"db"});

  const fs::path link = root() / "link";
  fs::create_symlink("nowhere", link);
  ASSERT_TRUE(write_file_atomic(temp, "third"));
  auto over_link = publish_file(temp, link);
  ASSERT_TRUE(over_link) << over_link.error().to_string();
  EXPECT_FALSE(*over_link);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));

  // A sibling that is missing, or is a link, is not published.
  auto missing = publish_file(temp, root() / "other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), FileError::Kind::Open);
  fs::create_symlink(path, temp);
  auto linked = publish_file(temp, root() / "other");
  ASSERT_FALSE(linked);
  EXPECT_EQ(names_in(root()), (std::set<std::string>{"db", "link"}));
  EXPECT_EQ(contents_of(path), "made");
}

// Each damaged entry moved aside keeps its own name: a later one never replaces an
// earlier one, and a link is moved as itself.
TEST_F(FilesTest, MovedAsideEntriesNeverReplaceEachOther) {
  const fs::path path = root() / "index";
  std::set<std::string> asides;
  for (const char* content : {"first", "second", "third"}) {
    std::ofstream(path) << content;
    auto moved = move_aside_damaged(path);
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(contents_of(*moved), content);
    EXPECT_TRUE(moved->filename().string().starts_with("index.damaged-")) << *moved;
    asides.insert(moved->filename().string());
  }
  EXPECT_EQ(asides.size(), 3u);
  fs::create_symlink("/dev/zero", path);
  auto link = move_aside_damaged(path);
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(*link)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  auto missing = move_aside_damaged(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), FileError::Kind::Rename);
}

TEST_F(FilesTest, TempDirIsRemovedWithNestedContent) {
  fs::path kept_outside = root() / "outside";
  fs::create_directory(kept_outside);
  ASSERT_TRUE(write_file_atomic(kept_outside / "f", "x"));

  fs::path path;
  {
    auto dir = TempDir::create_in(root(), "t-");
    ASSERT_TRUE(dir) << dir.error().to_string();
    path = dir->path();
    EXPECT_EQ(path.parent_path(), root());
    EXPECT_TRUE(path.filename().string().starts_with("t-"));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directories(path / "a" / "b");
    ASSERT_TRUE(write_file_atomic(path / "a" / "b" / "f", "x"));
    // A link to a directory elsewhere is removed, the directory it names is not.
    fs::create_directory_symlink(kept_outside, path / "a" / "link");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(contents_of(kept_outside / "f"), "x");
}

TEST_F(FilesTest, TempDirMoveAndRelease) {
  auto a = TempDir::create_in(root());
  auto b = TempDir::create_in(root());
  ASSERT_TRUE(a && b);
  const fs::path pa = a->path();
  const fs::path pb = b->path();
  {
    TempDir moved = std::move(*a);
    EXPECT_TRUE(a->path().empty());
    EXPECT_EQ(moved.path(), pa);
    moved = std::move(*b);  // the directory it held goes now
    EXPECT_FALSE(fs::exists(pa));
    EXPECT_TRUE(fs::exists(pb));
  }
  EXPECT_FALSE(fs::exists(pb));

  fs::path kept;
  {
    auto c = TempDir::create_in(root());
    ASSERT_TRUE(c);
    kept = c->release();
    EXPECT_TRUE(c->path().empty());
  }
  EXPECT_TRUE(fs::is_directory(kept));
}

TEST_F(FilesTest, TempDirCreationErrors) {
  auto missing = TempDir::create_in(root() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), FileError::Kind::CreateDirectory);
  auto slash = TempDir::create_in(root(), "../escape-");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().code(), std::errc::invalid_argument);
  EXPECT_TRUE(names_in(root()).empty());
}

// Root ignores directory permissions, so the read-only case runs in a child process
// with the rights of an ordinary user when the tests run as root.
bool remove_read_only_tree(const fs::path& parent) {
  fs::path path;
  {
    auto dir = TempDir::create_in(parent);
    if (!dir) return false;
    path = dir->path();
    fs::create_directories(path / "ro" / "sub");
    if (!write_file_atomic(path / "ro" / "sub" / "f", "x") || !write_file_atomic(path / "ro" / "f", "x")) return false;
    fs::create_directories(path / "locked" / "deep");
    fs::permissions(path / "ro" / "sub", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(path / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(path / "locked", fs::perms::none);
    // Make sure the permissions really bite for this user.
    std::error_code ec;
    fs::remove(path / "ro" / "f", ec);
    if (ec != std::errc::permission_denied) return false;
  }
  return !fs::exists(path);
}

TEST_F(FilesTest, TempDirRemovesReadOnlySubdirectories) {
  if (::geteuid() != 0) {
    EXPECT_TRUE(remove_read_only_tree(root()));
    return;
  }
  fs::permissions(root(), fs::perms::all | fs::perms::sticky_bit);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(remove_read_only_tree(root()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(names_in(root()).empty());
}

}  // namespace
}  // namespace kyr::core

namespace kyr::core {
namespace {

// Everything but a small regular file is refused before a byte is read: a FIFO
// without a writer would hang an ordinary open, /dev/zero never ends.
TEST_F(FilesTest, BoundedReadRefusesWhatIsNotASmallRegularFile) {
  constexpr std::uint64_t kLimit = 1000;
  const fs::path file = root() / "planted";
  for (const auto kind : kyr::test::kHostileFiles) {
    SCOPED_TRACE(kyr::test::hostile_file_name(kind));
    kyr::test::plant_hostile_file(file, kind, kLimit + 1);
    for (const auto follow : {FollowLinks::Yes, FollowLinks::No}) {
      auto read = read_file_bounded(file, kLimit, follow);
      ASSERT_FALSE(read);
      switch (kind) {
        case kyr::test::HostileFile::Fifo: EXPECT_EQ(read.error().reason(), "not a regular file"); break;
        case kyr::test::HostileFile::DevZeroLink:
          EXPECT_EQ(read.error().reason(), follow == FollowLinks::Yes ? "not a regular file"
                                                                      : std::error_code(ELOOP, std::generic_category()).message());
          break;
        case kyr::test::HostileFile::Directory: EXPECT_EQ(read.error().code(), std::errc::is_a_directory); break;
        case kyr::test::HostileFile::Oversized:
          EXPECT_EQ(read.error().kind(), FileError::Kind::TooLarge);
          EXPECT_EQ(read.error().to_string(), fmt::format("Failed to read file {}: file is larger than 1000 bytes",
                                                          file.string()));
          break;
      }
    }
  }
  std::ofstream(file, std::ios::trunc) << std::string(kLimit, 'x');
  unsigned mode = 0;
  auto read = read_file_bounded<std::vector<std::uint8_t>>(file, kLimit, FollowLinks::No, &mode);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->size(), kLimit);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(mode, st.st_mode & 07777);
}

// Writers in several processes never meet on one temporary name, and each file gets
// the mode asked for.
TEST_F(FilesTest, AtomicWriteWithUniqueTempNamesLeavesNoSibling) {
  const fs::path file = root() / "store.toml";
  constexpr int kWriters = 4;
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int round = 0; round < 50; ++round) {
        ok = ok && write_file_atomic(file, std::string(100, static_cast<char>('a' + i)),
                                     {.temp_path = root() / "store.tmp", .mode = 0600, .unique_temp = true});
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(names_in(root()), std::set<std::string>{"store.toml"});
  EXPECT_EQ(contents_of(file).size(), 100U);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace kyr::core
