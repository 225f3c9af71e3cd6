/*
 * Turns a module's manifest entries and the host's fixed locations into a Landlock ruleset, and
 * applies it in the child. Each entry is resolved link by link, moved up to an existing directory
 * if it is missing, and compared with the fences in both forms; only then is the kernel asked for
 * a ruleset. Rules are added through descriptors opened on the resolved paths. The first error
 * ends the build as text, and the ruleset's owner closes the descriptor. restrict_child runs after
 * the fork and so keeps to plain system calls and an errno.
 */
#include "core/runtime/process/sandbox.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <tuple>

#include "core/log/log.hpp"

namespace kyr::core::process {

namespace fs = std::filesystem;

namespace {

// The kernel interface, written out here: the structures are fixed by the syscall ABI.
constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr long kSysRestrictSelf = 446;
constexpr long kSysOpenat2 = 437;
constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
static_assert(sizeof(RulesetAttr) == 24);

#pragma pack(push, 1)
// Packed because the kernel's structure is: with natural alignment the size would be padded from
// 12 to 16 bytes.
struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};
#pragma pack(pop)
static_assert(sizeof(PathBeneathAttr) == 12);

struct OpenHow {
  std::uint64_t flags;
  std::uint64_t mode;
  std::uint64_t resolve;
};
constexpr std::uint64_t kResolveNoMagicLinks = 0x02;
constexpr std::uint64_t kResolveNoSymlinks = 0x04;

constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;
constexpr int kFirstScopingAbi = 6;

constexpr std::uint64_t kRefer = 1ULL << 13;
constexpr std::uint64_t kTruncate = 1ULL << 14;
// Execute, write file, read file, truncate: all a rule on a non-directory can grant.
constexpr std::uint64_t kFileRights = 0x7 | kTruncate;

constexpr std::array<const char*, 6> kSystemPaths = {"/lib",           "/lib64",          "/usr/lib",
                                                     "/usr/lib64",     "/usr/local/lib",  "/etc/ld.so.cache"};
// Bounds the links followed for one whole path, so that a loop of links ends in an ELOOP error.
constexpr int kMaxLinks = 40;

std::string errno_text(int error) { return std::strerror(error); }

// Rights the running kernel knows, since it refuses a ruleset that names others. ABI 1 gets 0x1fff
// (neither refer nor truncate), ABI 2 gets 0x3fff, ABI 3 and later the full 0x7fff.
std::uint64_t handled_for(int abi) {
  std::uint64_t rights = kLandlockFull;
  if (abi < 2) rights &= ~kRefer;
  if (abi < 3) rights &= ~kTruncate;
  return rights;
}

// /proc/<x>/{root,cwd,fd,map_files} and their per-thread forms lead into another
// process's view of the file system.
bool names_foreign_root(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (part != "/") parts.push_back(part.string());
  }
  // "/proc/12/root" gives the parts proc, 12, root, so the name to test is the third;
  // "/proc/12/task/13/cwd" has it in fifth place.
  if (parts.size() < 3 || parts[0] != "proc") return false;
  auto magic = [](const std::string& name) {
    return name == "root" || name == "cwd" || name == "fd" || name == "map_files";
  };
  if (magic(parts[2])) return true;
  return parts.size() >= 5 && parts[2] == "task" && magic(parts[4]);
}

// Keeps "..", which cannot be dropped as text: after a link it means the parent of the link's
// target, so the resolver handles it.
std::deque<std::string> components(const std::string& text) {
  std::deque<std::string> out;
  for (const auto& part : fs::path(text)) {
    const std::string s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Opens exactly the path that was checked: no link may be followed on the way.
int open_checked(const fs::path& path) {
  OpenHow how{O_PATH | O_CLOEXEC, 0, kResolveNoSymlinks | kResolveNoMagicLinks};
  const long fd = ::syscall(kSysOpenat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // Only a missing system call falls through to plain open; any other failure returns -1 with
  // errno intact for the caller's message.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
}

class RulesetBuilder {
 public:
  RulesetBuilder(int fd, std::uint64_t handled) : fd_(fd), handled_(handled) {}

  // Adds the rule on the resolved path; `what` names the rule in messages.
  std::expected<void, std::string> add(const fs::path& path, std::uint64_t rights, const std::string& what) {
    const int fd = open_checked(path);
    if (fd < 0) return std::unexpected(fmt::format("Cannot open {} '{}': {}", what, path.string(), errno_text(errno)));
    struct stat st {};
    // The kernel refuses a rule that gives directory rights, such as listing or creating entries,
    // to a file. /etc/ld.so.cache is such a case: read and execute (0xd) shrinks to 0x5.
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
    // A rule may only name rights the ruleset handles, so those an older ABI lacks are masked out
    // here too.
    PathBeneathAttr attr{rights & handled_, fd};
    const long added = ::syscall(kSysAddRule, fd_, kRulePathBeneath, &attr, 0);
    // Saved before close, which may overwrite errno. The rule no longer needs the descriptor once
    // it is added.
    const int error = errno;
    ::close(fd);
    if (added != 0) return std::unexpected(fmt::format("Landlock rule for {} failed: {}", what, errno_text(error)));
    return {};
  }

 private:
  int fd_;
  std::uint64_t handled_;
};

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

constexpr std::string_view kOnlyOwnScratch = "a module reaches only its own scratch directory";

// Whether `path` is `dir` or lies below it; both absolute and normal.
bool within(const fs::path& path, const fs::path& dir) {
  // Compares whole components, so "/data2" is not within "/data", while "/data" is within itself.
  // Empty components come from a trailing separator and are skipped on both sides.
  auto p = path.begin();
  for (const auto& part : dir) {
    if (part.empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// `dir`/<first component of `path` below it>, when `path` lies strictly below `dir`.
std::optional<fs::path> folder_below(const fs::path& path, const fs::path& dir) {
  if (!within(path, dir)) return std::nullopt;
  // within has shown that path starts with dir's components, so p can step over them without
  // reaching the end early. For "/srv/mods/a/lib" below "/srv/mods" the result is "/srv/mods/a";
  // path equal to dir gives nothing.
  auto p = path.begin();
  for (const auto& part : dir) {
    if (!part.empty()) ++p;
  }
  while (p != path.end() && (p->empty() || *p == "/")) ++p;
  if (p == path.end()) return std::nullopt;
  return dir / *p;
}

// The fence as entries are compared with it: absolute, links followed.
std::optional<fs::path> fence_path(const std::optional<fs::path>& dir) {
  if (!dir || dir->empty()) return std::nullopt;
  std::error_code ec;
  const fs::path absolute = fs::absolute(*dir, ec);
  if (ec) return dir->lexically_normal();
  // If the fence itself cannot be resolved, it stays in force in its absolute, normalised form
  // instead of being dropped.
  auto resolved = resolve_sandbox_path(absolute.string());
  return resolved ? *resolved : absolute.lexically_normal();
}

// Why the module may not be given `path` (resolved), or nothing.
std::optional<std::string> fenced(const fs::path& path, const SandboxFences& fences) {
  // Comes first because the scratch directory usually lies inside the fences tested below, which
  // would refuse it.
  if (fences.own_scratch && within(path, *fences.own_scratch)) return std::nullopt;
  // The arguments are swapped on purpose: this asks whether the data directory lies in path. With
  // data in "/srv/host", an entry "/srv" is refused here.
  if (fences.data_dir && within(*fences.data_dir, path)) return "contains the host's data directory";
  if (fences.modules_dir) {
    // Tested before the data directory's inside, so that with modules below the data directory the
    // message names the folder concerned.
    if (auto folder = folder_below(path, *fences.modules_dir)) {
      // The scratch directory sits directly in its module's folder, so its parent tells the
      // module's own folder from another's.
      if (fences.own_scratch && *folder == fences.own_scratch->parent_path()) {
        return "lies in the module's own folder outside its scratch directory";
      }
      return fmt::format("reaches into another module's folder '{}'", folder->string());
    }
    // folder_below found nothing, so path is the modules' directory itself, one of its parents, or
    // elsewhere.
    if (within(*fences.modules_dir, path)) return "contains the modules' folders";
  }
  if (fences.data_dir && within(path, *fences.data_dir)) return "lies inside the host's data directory";
  return std::nullopt;
}

// The entry as written, without "." and repeated or trailing separators.
fs::path written_form(const std::string& entry) {
  fs::path out = "/";
  for (const auto& part : components(entry)) out /= part;
  return out;
}

}  // namespace

LandlockRuleset::~LandlockRuleset() {
  // A moved-from ruleset holds -1, which leaves the close to the new owner.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<int, std::string> landlock_abi_version() {
  // With a null attribute, size 0 and the version flag, the call creates nothing and returns the
  // ABI number.
  const long abi = ::syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  if (abi < 0) {
    if (errno == ENOSYS) return std::unexpected("the kernel has no Landlock support");
    if (errno == EOPNOTSUPP) return std::unexpected("Landlock is disabled in this kernel");
    return std::unexpected(fmt::format("Landlock is not available: {}", errno_text(errno)));
  }
  return static_cast<int>(abi);
}

bool landlock_scoping_available() {
  auto abi = landlock_abi_version();
  return abi && *abi >= kFirstScopingAbi;
}

void warn_if_landlock_unscoped() {
  auto abi = landlock_abi_version();
  if (abi && *abi >= kFirstScopingAbi) return;
  // Also reached when there is no Landlock at all, which is logged as ABI 0.
  KYR_LOG_WARN(kSandboxLogTarget,
               "Landlock signal and abstract socket scoping unavailable: process modules are not kept from "
               "signalling other processes of their user",
               {{"landlock_abi", abi ? static_cast<std::int64_t>(*abi) : 0}});
}

// Walks the path with a queue of components still to visit; resolved holds the part already free
// of links. If "/a/b" links to "../x", then "/a/b/c" reaches the link with resolved at "/a", the
// queue becomes "..", "x", "c", and the result is "/x/c".
std::expected<fs::path, std::string> resolve_sandbox_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected(fmt::format("'{}' is not an absolute path", path));
  std::deque<std::string> queue = components(path);
  fs::path resolved = "/";
  int links = 0;
  while (!queue.empty()) {
    const std::string part = std::move(queue.front());
    queue.pop_front();
    if (part == "..") {
      // resolved has no links left, so its textual parent is the real one. The parent of "/" is
      // "/" again, so extra ".." components cannot climb higher.
      resolved = resolved.parent_path();
      continue;
    }
    const fs::path candidate = resolved / part;
    // Must come before the link is read: these entries look like links with ordinary text, but the
    // kernel follows them into the other process's view.
    if (names_foreign_root(candidate)) {
      return std::unexpected(fmt::format("'{}' names another process's root", path));
    }
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Missing from here on: nothing left to follow, the rest stays as written.
      resolved = candidate;
      for (const auto& rest : queue) resolved = rest == ".." ? resolved.parent_path() : resolved / rest;
      return resolved;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = candidate;
      continue;
    }
    if (++links > kMaxLinks) return std::unexpected(fmt::format("'{}': {}", path, errno_text(ELOOP)));
    std::array<char, 4096> target{};
    // readlink writes no terminator, so the text is built from the returned length.
    const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size() - 1);
    if (n < 0) return std::unexpected(fmt::format("'{}': {}", path, errno_text(errno)));
    const std::string text(target.data(), static_cast<std::size_t>(n));
    // An absolute target starts again at the root. A relative one continues from the directory
    // holding the link, since the link's own name was never added to resolved.
    if (!text.empty() && text.front() == '/') resolved = "/";
    auto more = components(text);
    // The target's components go ahead of what remained, so links inside the target are followed
    // in turn.
    queue.insert(queue.begin(), more.begin(), more.end());
  }
  return resolved;
}

std::optional<fs::path> nearest_existing_ancestor(const fs::path& path) {
  if (path_exists(path)) return path;
  fs::path current = path;
  // Stops once the root has been tried. A file on the way is passed over: for "/etc/passwd/x" the
  // answer is "/etc", because a rule for the missing name needs a directory.
  while (current.has_relative_path()) {
    current = current.parent_path();
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return current;
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> sandbox_entry_target(std::string_view key, const std::string& entry,
                                                          const SandboxFences& fences) {
  auto resolved = resolve_sandbox_path(entry);
  if (!resolved) return std::unexpected(fmt::format("Sandbox path refused: {}", resolved.error()));
  const fs::path granted = nearest_existing_ancestor(*resolved).value_or("/");
  // Also catches a missing path with no existing parent but the root: without "/foo", the entry
  // "/foo/bar" would otherwise grant the whole file system.
  if (granted == "/") {
    return std::unexpected(fmt::format("Sandbox path refused: '{}' resolves to the root directory", entry));
  }
  // The entry has its links followed, so the fences need the same treatment; otherwise a fence
  // reached through a link would never match.
  const SandboxFences compared{fence_path(fences.data_dir), fence_path(fences.modules_dir),
                               fence_path(fences.own_scratch)};
  std::string named = fmt::format("sandbox.{} path '{}'", key, entry);
  if (*resolved != written_form(entry)) named += fmt::format(" (resolved to '{}')", resolved->string());
  if (auto why = fenced(*resolved, compared)) {
    return std::unexpected(fmt::format("{} {}; {}", named, *why, kOnlyOwnScratch));
  }
  // A missing path is granted as its nearest existing directory, which may be wider.
  if (granted != *resolved) {
    // With data in "/srv/host", a missing "/srv/new" passes the first check, but its rule would
    // fall on "/srv", which contains the data directory.
    if (auto why = fenced(granted, compared)) {
      return std::unexpected(fmt::format("{} does not exist, so its rule would cover '{}', which {}; {}", named,
                                         granted.string(), *why, kOnlyOwnScratch));
    }
  }
  return granted;
}

std::expected<LandlockRuleset, std::string> build_sandbox_ruleset(const SandboxInputs& inputs) {
  // Holds a checked entry until there is a ruleset to add it to; entry points into inputs, which
  // outlives the call.
  struct Listed {
    fs::path target;
    std::uint64_t rights;
    const std::string* entry;
  };
  std::vector<Listed> listed;
  for (const auto& [key, entries, rights] :
       {std::tuple{"fs_read", &inputs.config.fs_read, kLandlockReadExecute},
        std::tuple{"fs_write", &inputs.config.fs_write, kLandlockFull}}) {
    for (const auto& entry : *entries) {
      auto target = sandbox_entry_target(key, entry, inputs.fences);
      if (!target) return std::unexpected(target.error());
      listed.push_back({std::move(*target), rights, &entry});
    }
  }

  auto abi = landlock_abi_version();
  if (!abi) return std::unexpected(abi.error());
  const std::uint64_t handled = handled_for(std::min(*abi, 6));
  // No signal to, and no abstract socket of, any process outside the module's sandbox:
  // neither the host nor another module.
  const std::uint64_t scoped = *abi >= kFirstScopingAbi ? kScopeSignal | kScopeAbstractUnixSocket : 0;
  // Network access is not handled, so this ruleset leaves it unrestricted. A kernel that knows a
  // shorter structure accepts this one only if the extra fields are zero, hence scoped stays 0
  // below ABI 6.
  RulesetAttr attr{handled, 0, scoped};
  const long fd = ::syscall(kSysCreateRuleset, &attr, sizeof attr, 0);
  if (fd < 0) return std::unexpected(fmt::format("Landlock ruleset creation failed: {}", errno_text(errno)));
  // Takes ownership at once, so the error returns below close the descriptor.
  LandlockRuleset ruleset(static_cast<int>(fd));
  RulesetBuilder rules(ruleset.fd(), handled);

  // A fixed location the host chose: resolved, skipped when missing.
  auto fixed = [&](const fs::path& path, std::uint64_t rights, const std::string& what)
      -> std::expected<void, std::string> {
    // An interpreter given by bare name, such as "python3", has an empty parent path and gets no
    // executable rule.
    if (path.empty()) return {};
    std::error_code ec;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec || !path_exists(absolute)) return {};
    auto resolved = resolve_sandbox_path(absolute.string());
    if (!resolved) return std::unexpected(fmt::format("Sandbox path refused: {}", resolved.error()));
    // A program placed directly in "/" ends here, as its directory would open everything for
    // reading.
    if (*resolved == "/") {
      return std::unexpected(fmt::format("Sandbox path refused: the {} resolves to the root directory", what));
    }
    return rules.add(*resolved, rights, what);
  };
  // Turns a result into an optional error, so that each step below can test and return it in one
  // if.
  auto check = [](std::expected<void, std::string> r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error();
  };
  if (auto e = check(fixed(inputs.scratch_dir, kLandlockFull, "scratch dir"))) return std::unexpected(*e);
  if (auto e = check(fixed(fs::path(inputs.socket_path).parent_path(), kLandlockFull, "socket dir"))) {
    return std::unexpected(*e);
  }
  if (auto e = check(fixed(fs::path(inputs.executable).parent_path(), kLandlockReadExecute, "executable dir"))) {
    return std::unexpected(*e);
  }
  // On systems where "/lib" links to "/usr/lib" both resolve to one directory; a second rule on it
  // does no harm, as rights on the same directory add up.
  for (const char* system : kSystemPaths) {
    if (!path_exists(system)) continue;
    if (auto e = check(fixed(system, kLandlockReadExecute, fmt::format("system path '{}'", system)))) {
      return std::unexpected(*e);
    }
  }
  if (inputs.bundle_dir) {
    if (auto e = check(fixed(*inputs.bundle_dir, kLandlockReadExecute, "bundle dir"))) return std::unexpected(*e);
  }
  // These targets are already resolved and fence-checked, so they go straight to add; resolving
  // the entry again could give a different path from the one checked.
  for (const auto& entry : listed) {
    if (auto e = check(rules.add(entry.target, entry.rights, fmt::format("'{}'", *entry.entry)))) {
      return std::unexpected(*e);
    }
  }
  return ruleset;
}

int restrict_child(int ruleset_fd) noexcept {
  // Has to come first: without it the kernel refuses the restriction to a process lacking
  // CAP_SYS_ADMIN.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(kSysRestrictSelf, ruleset_fd, 0) != 0) return errno;
  return 0;
}

}  // namespace kyr::core::process
