/*
 * Builds a small directory tree whose modes shut out different kinds of user, then checks which
 * entries access_denials blames for keeping a given user from a target. The fixture makes the tree
 * and reads its owner and group back from disk; user() derives test users from those ids, and
 * inside() drops denials that lie above the tree. A table of rows drives most checks, and a
 * separate test puts an ACL on one file. The message tests need no tree: they check how denials
 * become one sentence with chmod commands.
 */
#include "core/runtime/process/user_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/files.hpp"

namespace kyr::core::process {
namespace {

namespace fs = std::filesystem;

// Someone who owns nothing here and is in no group of it.
constexpr unsigned kStrangerId = 61234;
// The tree's owner when the test runs as root, whom no mode keeps out.
constexpr unsigned kOwnerId = 61235;

// Roles are relative to the tree's owner and group, so the ids behind them are known only after
// SetUp; user() does the mapping.
enum class Who { Stranger, Owner, Group, Root };

// One denial a row expects: the kNeed bits that are missing and the mode class ('u', 'g' or 'o')
// that lacks them. Whether the entry is a directory is read from disk when rows are checked.
struct Expected {
  std::string path;  // relative to the tree
  unsigned missing;
  char who;
};

struct Row {
  const char* name;
  Who user;
  std::string target;
  unsigned need;
  std::vector<Expected> denials;
};

// Each test gets a fresh tree, so a mode or ACL changed by one test cannot reach another.
class UserAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(base_, static_cast<fs::perms>(0755));
    dir("open", 0755);
    file("open/file", 0644);
    file("open/run", 0755);
    file("open/secret", 0600);
    // Only "shut" keeps a stranger from shut/inner/file, since inner is 0755. The way to
    // shut/deeper/file has two closed directories, and both must be reported.
    dir("shut", 0700);
    dir("shut/inner", 0755);
    file("shut/inner/file", 0644);
    dir("shut/deeper", 0700);
    file("shut/deeper/file", 0644);
    // 0705 gives the group nothing but others r-x, so a group member is refused where a stranger
    // passes.
    dir("groupdir", 0705);
    file("groupdir/file", 0644);
    // 0077 is the same idea for the owner: no bits for them, all bits for everybody else.
    dir("ownerdir", 0077);
    // The relative target is resolved from the directory holding the link, so "link" leads to
    // base_/shut/inner.
    fs::create_directory_symlink("shut/inner", base_ / "link");
    fs::create_symlink(base_ / "open" / "file", base_ / "abslink");
    fs::create_symlink("loop", base_ / "loop");
    // Run by root, the tree would belong to uid 0 and the owner rows could not be refused. Giving
    // it to another uid keeps them meaningful; a gid of -1 leaves the group as it is.
    if (::getuid() == 0) {
      ASSERT_EQ(::lchown(base_.c_str(), kOwnerId, static_cast<gid_t>(-1)), 0);
      for (const auto& entry : fs::recursive_directory_iterator(base_)) {
        // lchown changes a link itself. Following links would fail on "loop", which points to
        // itself.
        ASSERT_EQ(::lchown(entry.path().c_str(), kOwnerId, static_cast<gid_t>(-1)), 0) << entry.path();
      }
    }
    // The ids come from disk, so the owner and group roles fit whether or not the tree was handed
    // over above.
    struct stat st {};
    ASSERT_EQ(::stat(base_.c_str(), &st), 0);
    owner_uid_ = st.st_uid;
    owner_gid_ = st.st_gid;
  }
  void TearDown() override {
    // The tree's owner may be no root: it must be able to empty it again.
    for (const char* d : {"shut", "shut/deeper", "ownerdir"}) fs::permissions(base_ / d, fs::perms::owner_all);
  }

  // The mode is set in a second step because the one given at creation is cut down by the umask,
  // while fs::permissions sets it exactly.
  void dir(const std::string& path, unsigned mode) {
    fs::create_directory(base_ / path);
    fs::permissions(base_ / path, static_cast<fs::perms>(mode));
  }
  void file(const std::string& path, unsigned mode) {
    std::ofstream(base_ / path) << "x";
    fs::permissions(base_ / path, static_cast<fs::perms>(mode));
  }

  // Each role matches the tree by one id at most: Owner has a foreign gid and Group a foreign uid.
  // A denial's class therefore shows which of the three mode classes was applied.
  ModuleUser user(Who who) const {
    switch (who) {
      case Who::Owner: return {"owner", owner_uid_, kStrangerId};
      case Who::Group: return {"member", kStrangerId, owner_gid_};
      case Who::Root: return {"root", 0, 0};
      case Who::Stranger: break;
    }
    return {"stranger", kStrangerId, kStrangerId};
  }

  // The denials inside the tree: what lies above it depends on where the tree is made.
  std::vector<AccessDenial> inside(const std::vector<AccessDenial>& all) const {
    std::vector<AccessDenial> out;
    for (const auto& d : all) {
      // The added slash leaves out base_ itself and any sibling whose name merely begins with the
      // same characters.
      if (d.path.native().starts_with(base_.native() + "/")) out.push_back(d);
    }
    return out;
  }

  TempDir dir_ = TempDir::create("kyr-user-access-").value();
  // Must stay below dir_, from which it is initialised. The canonical form matters because denials
  // are compared by path, and a temporary directory reached through a link would otherwise not
  // match the resolved paths.
  fs::path base_ = fs::canonical(dir_.path());
  unsigned owner_uid_ = 0;
  unsigned owner_gid_ = 0;
};

TEST_F(UserAccess, DenialsAreTheDirectoriesAndFilesThatKeepTheUserOut) {
  const std::vector<Row> rows = {
      {"readable file", Who::Stranger, "open/file", kNeedRead, {}},
      {"private file", Who::Stranger, "open/secret", kNeedRead, {{"open/secret", kNeedRead, 'o'}}},
      {"runnable program", Who::Stranger, "open/run", kNeedExecute, {}},
      {"program without execute bits", Who::Stranger, "open/file", kNeedExecute, {{"open/file", kNeedExecute, 'o'}}},
      {"file under a closed directory", Who::Stranger, "shut/inner/file", kNeedRead, {{"shut", kNeedExecute, 'o'}}},
      {"every closed directory on the way",
       Who::Stranger,
       "shut/deeper/file",
       kNeedRead,
       {{"shut", kNeedExecute, 'o'}, {"shut/deeper", kNeedExecute, 'o'}}},
      {"a link is judged where it leads", Who::Stranger, "link/file", kNeedRead, {{"shut", kNeedExecute, 'o'}}},
      {"an absolute link to a readable file", Who::Stranger, "abslink", kNeedRead, {}},
      {"missing below a closed directory", Who::Stranger, "shut/gone/file", kNeedRead, {{"shut", kNeedExecute, 'o'}}},
      {"missing below an open directory", Who::Stranger, "open/gone/file", kNeedRead, {}},
      {"dot-dot into a closed directory", Who::Stranger, "open/../shut/inner/file", kNeedRead,
       {{"shut", kNeedExecute, 'o'}}},
      {"a link loop ends the walk", Who::Stranger, "loop/file", kNeedRead, {}},
      // Only the class of the mode that applies counts, however generous the others are.
      {"group class", Who::Group, "groupdir/file", kNeedRead, {{"groupdir", kNeedExecute, 'g'}}},
      {"other class of the same directory", Who::Stranger, "groupdir/file", kNeedRead, {}},
      {"owner class", Who::Owner, "ownerdir", kNeedExecute, {{"ownerdir", kNeedExecute, 'u'}}},
      {"other class of the owner's directory", Who::Stranger, "ownerdir", kNeedExecute, {}},
      {"root passes everywhere", Who::Root, "shut/deeper/file", kNeedRead, {}},
  };
  // Vector equality also fixes the order: the outer directory comes first, as with "shut" before
  // "shut/deeper".
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<AccessDenial> expected;
    for (const auto& e : row.denials) {
      struct stat st {};
      ASSERT_EQ(::stat((base_ / e.path).c_str(), &st), 0) << e.path;
      expected.push_back(AccessDenial{base_ / e.path, e.missing, e.who, S_ISDIR(st.st_mode)});
    }
    EXPECT_EQ(inside(access_denials(base_ / row.target, row.need, user(row.user))), expected);
  }
}

// A named user of the file's ACL may read what its mode keeps from others: an ACL is
// never held against the user.
TEST_F(UserAccess, AnExtendedAclIsNotCountedAgainstTheUser) {
  // Fields have the sizes of one ACL entry in the attribute's value: 2 + 2 + 4 bytes.
  struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kUndefined = 0xffffffff;
  const std::uint32_t version = 2;
  const Entry entries[] = {{0x01, 6, kUndefined}, {0x02, 4, kStrangerId}, {0x04, 0, kUndefined},
                           {0x10, 4, kUndefined}, {0x20, 0, kUndefined}};
  // The value is the 4-byte version followed by five 8-byte entries, 44 bytes in all. Fields are
  // appended one by one, so the layout does not rest on how the compiler pads Entry.
  std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
  for (const auto& e : entries) {
    acl.append(reinterpret_cast<const char*>(&e.tag), 2);
    acl.append(reinterpret_cast<const char*>(&e.perm), 2);
    acl.append(reinterpret_cast<const char*>(&e.id), 4);
  }
  const auto secret = base_ / "open" / "secret";
  // A file system without ACL support refuses the attribute; that says nothing about
  // access_denials, so the test is skipped.
  if (::setxattr(secret.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);
  }
  // Without the ACL, the table above expects an 'o' denial for this same file, user and need.
  EXPECT_TRUE(access_denials(secret, kNeedRead, user(Who::Stranger)).empty());
  // The owner's bits are the ACL's owner entry: still judged.
  EXPECT_EQ(inside(access_denials(secret, kNeedExecute, user(Who::Owner))),
            (std::vector<AccessDenial>{{secret, kNeedExecute, 'u', false}}));
}

// Denials with the same class and missing bits share one phrase and one chmod, as /srv and "/srv/a
// b" do. Execute is called search permission on a directory, and paths with a space are quoted
// only inside the commands.
TEST(UserAccessMessage, NamesTheUserThePathEachCauseAndTheCommandsThatMendIt) {
  const std::vector<AccessDenial> denials{{"/srv", kNeedExecute, 'o', true},
                                          {"/srv/a b", kNeedExecute, 'o', true},
                                          {"/srv/a b/f", kNeedRead | kNeedExecute, 'g', false}};
  EXPECT_EQ(unreachable_message("nobody", "/srv/a b/f", denials),
            "Process modules run as nobody, who cannot reach /srv/a b/f: nobody has no search permission on /srv, "
            "/srv/a b and no read and execute permission on /srv/a b/f; allow it with chmod o+x /srv '/srv/a b' "
            "and chmod g+rx '/srv/a b/f', or set process_module_user to a user who can reach it");
  EXPECT_EQ(unreachable_message("nobody", "/root/d", {{"/root", kNeedExecute, 'o', true}}),
            "Process modules run as nobody, who cannot reach /root/d: nobody has no search permission on /root; "
            "allow it with chmod o+x /root, or set process_module_user to a user who can reach it");
}

TEST(UserAccessMessage, FirstUnreachableSaysNothingWhenEveryPathIsReachable) {
  const ModuleUser user{"stranger", kStrangerId, kStrangerId};
  // Relies on "/" being searchable by others, as it ordinarily is.
  EXPECT_EQ(first_unreachable(user, {{"/", kNeedExecute}}), std::nullopt);
  EXPECT_EQ(find_module_user("no-such-user-kyr-test").error(), "process module user 'no-such-user-kyr-test' not found");
}

}  // namespace
}  // namespace kyr::core::process
