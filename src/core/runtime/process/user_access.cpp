/*
 * Works out from the modes on disk whether another user could reach a path, without becoming that
 * user, and words the obstacles as a message with chmod commands. first_unreachable sends its
 * paths one by one through access_denials, which follows links by hand from the root while a Walk
 * judges the directories passed and then the target. Denials are gathered along the way instead of
 * ending the walk, so one message can cover several. Where something cannot be examined, the walk
 * ends with what it has, so an empty result means that no denial was found, not that access is
 * certain.
 */
#include "core/runtime/process/user_access.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <deque>
#include <utility>

#include "core/formats/utf8.hpp"

namespace kyr::core::process {

namespace fs = std::filesystem;

namespace {

// As the kernel's own bound on links followed in one lookup.
constexpr int kMaxLinks = 40;
// Components looked at in one walk, links' targets included: a bound for hostile links.
constexpr std::size_t kMaxSteps = 4096;

// The mode's bits for the caller do not tell the whole story: a named user or group of
// the ACL may be granted more.
bool has_extended_acl(const fs::path& path) {
  // A zero size asks only for the attribute's length; a missing attribute or an error gives -1 and
  // counts as no ACL.
  return ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

// Collects the denials met on one path, at most one entry per path. It keeps a reference to the
// user, who must outlive it.
class Walk {
 public:
  explicit Walk(const ModuleUser& user) : user_(user) {}

  // Adds what `path` (not a link) denies of `want`; false when it cannot be looked at.
  bool judge(const fs::path& path, unsigned want) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    unsigned bits = 0;
    char who = 'o';
    // Exactly one class applies, with no falling through: an owner is held to the owner bits even
    // where others are granted more, as with mode 0077.
    if (st.st_uid == user_.uid) {
      bits = (st.st_mode >> 6) & 7U;
      who = 'u';
    } else {
      // The mode alone cannot settle this case, so no denial is reported.
      if (has_extended_acl(path)) return true;
      if (st.st_gid == user_.gid) {
        bits = (st.st_mode >> 3) & 7U;
        who = 'g';
      } else {
        bits = st.st_mode & 7U;
      }
    }
    // `want` uses the bit values of one mode digit: wanting 5 where the digit is 4 leaves 1
    // missing.
    const unsigned missing = want & ~bits;
    if (missing == 0) return true;
    // The walk can come back to a directory through ".." or a link; merging the bits keeps it from
    // being listed twice.
    for (auto& d : denials_) {
      if (d.path == path) {
        d.missing |= missing;
        return true;
      }
    }
    denials_.push_back(AccessDenial{path, missing, who, S_ISDIR(st.st_mode)});
    return true;
  }

  std::vector<AccessDenial> take() { return std::move(denials_); }

 private:
  const ModuleUser& user_;
  std::vector<AccessDenial> denials_;
};

// Puts the components ahead of those still waiting, in order: a link to /a/b with c left gives a,
// b, c. The root is dropped, so the caller must reset its position for an absolute path.
void push_front_components(std::deque<std::string>& rest, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.native());
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

std::string kind_of(unsigned missing, bool directory) {
  std::vector<std::string_view> words;
  if (missing & kNeedRead) words.emplace_back("read");
  if (missing & kNeedWrite) words.emplace_back("write");
  if (missing & kNeedExecute) words.emplace_back(directory ? "search" : "execute");
  return fmt::format("{}", fmt::join(words, " and "));
}

std::string letters_of(unsigned missing) {
  std::string out;
  if (missing & kNeedRead) out += 'r';
  if (missing & kNeedWrite) out += 'w';
  if (missing & kNeedExecute) out += 'x';
  return out;
}

// As a shell word, so that the command can be pasted as it stands.
std::string shell_word(const fs::path& path) {
  const std::string text = lossy_utf8(path.native());
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_./@%+=:,-") == std::string::npos;
  if (plain) return text;
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Entries in first-seen order, each with the texts filed under it.
using Grouped = std::vector<std::pair<std::string, std::vector<std::string>>>;
void file_under(Grouped& groups, std::string key, std::string text) {
  for (auto& [k, texts] : groups) {
    if (k == key) {
      texts.push_back(std::move(text));
      return;
    }
  }
  groups.push_back({std::move(key), {std::move(text)}});
}

}  // namespace

std::expected<ModuleUser, std::string> find_module_user(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // No entry with a zero error means the name is unknown; otherwise the lookup itself failed and
  // its reason is added.
  if (found == nullptr) {
    return std::unexpected(fmt::format("process module user '{}' not found{}", name,
                                       error != 0 ? fmt::format(": {}", std::strerror(error)) : std::string()));
  }
  // The strings in `entry` point into the local buffer, so only the numeric ids are taken from it.
  return ModuleUser{name, entry.pw_uid, entry.pw_gid};
}

std::vector<AccessDenial> access_denials(const fs::path& path, unsigned need, const ModuleUser& user) {
  // Root passes every directory whatever its mode.
  if (user.uid == 0) return {};
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec || path.empty()) return {};
  Walk walk(user);
  std::deque<std::string> rest;
  push_front_components(rest, absolute);
  fs::path here = "/";
  int links = 0;
  std::size_t steps = 0;
  // `here` is always free of links and `rest` is what remains to look up from it. For /srv/mod/run
  // with /srv/mod linking to ../data, `here` stays at /srv while `rest` becomes .., data, run, and
  // the walk ends at /data/run.
  while (!rest.empty()) {
    if (++steps > kMaxSteps) return walk.take();
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    // Anything looked up in a directory, ".." too, needs its search permission.
    if (!walk.judge(here, kNeedExecute)) return walk.take();
    if (part == "..") {
      // Dropping the last name is correct only because `here` holds no links; at the root it stays
      // at the root.
      here = here.parent_path();
      continue;
    }
    const fs::path next = here / part;
    struct stat st {};
    if (::fstatat(AT_FDCWD, next.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return walk.take();
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return walk.take();
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      // A completely filled buffer may hold a cut target, so it is not followed. readlink adds no
      // terminator, hence the explicit length below.
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return walk.take();
      const fs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
      push_front_components(rest, to);
      // A relative target continues from the directory that holds the link.
      if (to.is_absolute()) here = "/";
      continue;
    }
    if (!rest.empty() && !S_ISDIR(st.st_mode)) return walk.take();
    here = next;
  }
  (void)walk.judge(here, need);
  return walk.take();
}

// Groups paths by what is missing and by the chmod mode that grants it: /a and /a/b, both lacking
// search for others, give one reason and "chmod o+x /a /a/b". Expects at least one denial, or the
// sentence has gaps.
std::string unreachable_message(const std::string& user, const fs::path& path,
                                const std::vector<AccessDenial>& denials) {
  Grouped reasons;
  Grouped fixes;
  for (const auto& d : denials) {
    file_under(reasons, kind_of(d.missing, d.directory), lossy_utf8(d.path.native()));
    file_under(fixes, fmt::format("{}+{}", d.who, letters_of(d.missing)), shell_word(d.path));
  }
  std::vector<std::string> reason_texts;
  for (const auto& [kind, paths] : reasons) {
    reason_texts.push_back(fmt::format("no {} permission on {}", kind, fmt::join(paths, ", ")));
  }
  std::vector<std::string> fix_texts;
  for (const auto& [mode, paths] : fixes) fix_texts.push_back(fmt::format("chmod {} {}", mode, fmt::join(paths, " ")));
  return fmt::format(
      "Process modules run as {0}, who cannot reach {1}: {0} has {2}; allow it with {3}, or set "
      "process_module_user to a user who can reach it",
      user, lossy_utf8(path.native()), fmt::join(reason_texts, " and "), fmt::join(fix_texts, " and "));
}

// Reports only the first path with denials, so the order of `paths` decides which one is named.
std::optional<std::string> first_unreachable(const ModuleUser& user, const std::vector<NeededPath>& paths) {
  for (const auto& [path, need] : paths) {
    auto denials = access_denials(path, need, user);
    if (!denials.empty()) return unreachable_message(user.name, path, denials);
  }
  return std::nullopt;
}

}  // namespace kyr::core::process
