#include "core/runtime/process/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/common/files.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"

namespace kyr::core::process {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTreeLogTarget = "kyr_core::runtime::process::lifecycle";
// Rounds of a kill before giving up for now; the caller's finish() loop tries again.
constexpr int kKillRounds = 64;
// How long a start waits for an earlier run's killed modules to leave their cgroups.
constexpr std::chrono::seconds kLeftoverWait{3};

std::mutex g_children_mutex;
// Counted: a collected child's id may come back as a new child before it is removed.
std::unordered_multiset<pid_t>& direct_children() {
  static std::unordered_multiset<pid_t> set;
  return set;
}
bool is_direct_child(pid_t pid) {
  std::lock_guard lock(g_children_mutex);
  return direct_children().contains(pid);
}

std::once_flag g_subreaper_once;
bool g_subreaper = false;

void become_subreaper() {
  std::call_once(g_subreaper_once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
      g_subreaper = true;
    } else {
      KYR_LOG_WARN(kTreeLogTarget, "Cannot become child subreaper; escaped module processes go to init",
                   {{"error", std::string(std::strerror(errno))}});
    }
  });
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, by)) out.push_back(part);
  return out;
}

struct Mount {
  fs::path point;
  std::string root;
};

// The cgroup file system mounts: v2 (`controller` empty) or the v1 hierarchy with it.
std::optional<Mount> cgroup_mount(std::string_view controller) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto fields = split(line, ' ');
    std::size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // Mount point at 4, root at 3; after the "-": type, source, super options.
    if (dash < 5 || dash + 3 >= fields.size()) continue;
    const std::string& type = fields[dash + 1];
    if (controller.empty()) {
      if (type == "cgroup2") return Mount{fields[4], fields[3]};
      continue;
    }
    if (type != "cgroup") continue;
    for (const auto& option : split(fields[dash + 3], ',')) {
      if (option == controller) return Mount{fields[4], fields[3]};
    }
  }
  return std::nullopt;
}

// The host's own cgroup directory in that hierarchy.
std::optional<fs::path> own_cgroup_dir(std::string_view controller) {
  auto mount = cgroup_mount(controller);
  if (!mount) return std::nullopt;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    bool match = false;
    if (controller.empty()) {
      match = line.substr(0, first) == "0" && controllers.empty();
    } else {
      for (const auto& c : split(controllers, ',')) match = match || c == controller;
    }
    if (!match) continue;
    // A mount of a sub-tree (a cgroup namespace) shows paths below its own root.
    if (mount->root != "/" && path.starts_with(mount->root)) path = path.substr(mount->root.size());
    if (path.find("..") != std::string::npos) return std::nullopt;
    return mount->point / fs::path(path).relative_path();
  }
  return std::nullopt;
}

bool write_text(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

// Empty when unreadable: a /proc entry can vanish between open and read (ESRCH), which
// a stream would report by throwing.
std::string read_text(const fs::path& file) { return read_file(file).value_or(std::string()); }

std::string owner_prefix(std::string_view owner) { return fmt::format("kyr-{}-", owner); }

std::string dir_name(std::string_view label, std::string_view owner) {
  std::string safe;
  for (const char c : label.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    safe.push_back(plain ? c : '_');
  }
  const std::string prefix = owner.empty() ? std::string("kyr-") : owner_prefix(owner);
  return fmt::format("{}{}-{}", prefix, safe, Uuid::new_v4().to_string());
}

// A fresh child cgroup of `parent`, or none when the hierarchy is not ours to write.
std::optional<fs::path> make_child(const std::optional<fs::path>& parent, std::string_view label,
                                   std::string_view owner) {
  if (!parent) return std::nullopt;
  fs::path dir = *parent / dir_name(label, owner);
  if (::mkdir(dir.c_str(), 0755) != 0) return std::nullopt;
  return dir;
}

struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';
};

std::vector<ProcInfo> scan_processes() {
  std::vector<ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string text = read_text(fmt::format("/proc/{}/stat", pid));
    // The name may hold anything, parentheses included: the fields follow its last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    ProcInfo info;
    info.pid = static_cast<pid_t>(pid);
    fields >> info.state >> info.ppid >> info.pgrp;
    if (fields) out.push_back(info);
  }
  ::closedir(dir);
  return out;
}

// The module's processes without a cgroup: the leader, its group, whatever the host
// adopted, and every descendant of those.
std::vector<ProcInfo> fallback_members(const std::vector<ProcInfo>& all, pid_t leader, bool leader_alive) {
  const pid_t self = ::getpid();
  std::unordered_set<pid_t> in;
  for (const auto& p : all) {
    if (p.pid == self) continue;
    if ((leader > 0 && ((leader_alive && p.pid == leader) || p.pgrp == leader)) || (p.ppid == self && !is_direct_child(p.pid))) {
      in.insert(p.pid);
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (p.pid != self && !in.contains(p.pid) && in.contains(p.ppid)) grew = in.insert(p.pid).second || grew;
    }
  }
  std::vector<ProcInfo> out;
  for (const auto& p : all) {
    if (in.contains(p.pid)) out.push_back(p);
  }
  return out;
}

// SIGKILL to every process in the cgroup `dir`.
void kill_cgroup_members(const fs::path& dir, bool has_kill_file) {
  if (has_kill_file && write_text(dir / "cgroup.kill", "1")) return;
  // No kill file (v1, or a kernel before it): kill what is listed until nothing is; a
  // fork between reading and killing shows up in the next round.
  for (int round = 0; round < kKillRounds; ++round) {
    std::istringstream procs(read_text(dir / "cgroup.procs"));
    bool any = false;
    for (long pid = 0; procs >> pid;) {
      if (pid <= 0) continue;
      any = true;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    if (!any) return;
  }
}

// Collects the zombies the host adopted; never a child some other code waits for.
void reap_adopted() {
  if (!g_subreaper) return;
  const pid_t self = ::getpid();
  for (const auto& p : scan_processes()) {
    if (p.ppid != self || p.state != 'Z' || is_direct_child(p.pid)) continue;
    int status = 0;
    (void)::waitpid(p.pid, &status, WNOHANG);
  }
}

}  // namespace

std::shared_ptr<ProcessTree> ProcessTree::create(std::string_view label, std::uint32_t max_pids,
                                                 TreeContainment mode, std::string_view owner) {
  std::shared_ptr<ProcessTree> tree(new ProcessTree());
  const std::string limit = std::to_string(max_pids);
  if (mode == TreeContainment::Automatic) {
    if (auto v2 = make_child(own_cgroup_dir(""), label, owner)) {
      tree->tracker_ = *v2;
      tree->tracker_is_v2_ = true;
      if (max_pids > 0) {
        // The controller is enabled below the host's cgroup when the host's cgroup allows.
        if (read_text(v2->parent_path() / "cgroup.controllers").find("pids") != std::string::npos) {
          (void)write_text(v2->parent_path() / "cgroup.subtree_control", "+pids");
        }
        tree->pids_limited_ = write_text(*v2 / "pids.max", limit);
      }
    }
    if ((max_pids > 0 && !tree->pids_limited_) || !tree->tracker_) {
      if (auto v1 = make_child(own_cgroup_dir("pids"), label, owner)) {
        const bool limited = max_pids == 0 || write_text(*v1 / "pids.max", limit);
        if (!tree->tracker_ || limited) {
          tree->pids_v1_ = *v1;
          tree->pids_limited_ = max_pids > 0 && limited;
        } else {
          ::rmdir(v1->c_str());
        }
      }
    }
    if (!tree->pids_v1_ && !tree->tracker_is_v2_) tree->pids_limited_ = false;
    if (!tree->tracker_ && tree->pids_v1_) tree->tracker_ = tree->pids_v1_;
  }
  for (const auto& dir : {tree->tracker_, tree->pids_v1_}) {
    if (!dir) continue;
    const int fd = ::open((*dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) tree->join_fds_.push_back(fd);
    if (tree->tracker_ == tree->pids_v1_) break;
  }
  if (!tree->tracker_) become_subreaper();
  return tree;
}

ProcessTree::~ProcessTree() {
  close_join_fds();
  (void)finish();
}

std::vector<fs::path> ProcessTree::cgroup_dirs() const {
  std::vector<fs::path> out;
  if (tracker_) out.push_back(*tracker_);
  if (pids_v1_ && pids_v1_ != tracker_) out.push_back(*pids_v1_);
  return out;
}

void ProcessTree::close_join_fds() {
  std::lock_guard lock(mutex_);
  for (const int fd : join_fds_) ::close(fd);
  join_fds_.clear();
}

void ProcessTree::register_direct_child(pid_t pid) {
  std::lock_guard lock(g_children_mutex);
  direct_children().insert(pid);
}

void ProcessTree::unregister_direct_child(pid_t pid) {
  std::lock_guard lock(g_children_mutex);
  auto& set = direct_children();
  if (auto it = set.find(pid); it != set.end()) set.erase(it);
}

void ProcessTree::reap_adopted_orphans() { reap_adopted(); }

void ProcessTree::kill_cgroup(const fs::path& dir, bool has_kill_file) { kill_cgroup_members(dir, has_kill_file); }

std::size_t ProcessTree::remove_leftovers(std::string_view owner) {
  if (owner.empty()) return 0;
  const std::string prefix = owner_prefix(owner);
  struct Leftover {
    fs::path dir;
    bool v2 = false;
    int error = 0;
  };
  std::vector<Leftover> found;
  for (const bool v2 : {true, false}) {
    const auto parent = own_cgroup_dir(v2 ? "" : "pids");
    if (!parent) continue;
    std::error_code ec;
    for (fs::directory_iterator it(*parent, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->path().filename().native().starts_with(prefix) || !it->is_directory(type_ec) ||
          it->is_symlink(type_ec)) {
        continue;
      }
      found.push_back({it->path(), v2});
    }
  }
  std::size_t removed = 0;
  std::vector<Leftover> busy;
  for (auto& leftover : found) {
    if (::rmdir(leftover.dir.c_str()) == 0) {
      ++removed;
      continue;
    }
    if (errno == ENOENT) continue;
    kill_cgroup_members(leftover.dir, leftover.v2);
    busy.push_back(std::move(leftover));
  }
  // The killed leave their cgroup as they exit, which takes a moment.
  const auto deadline = std::chrono::steady_clock::now() + kLeftoverWait;
  while (!busy.empty()) {
    std::erase_if(busy, [&](Leftover& leftover) {
      if (::rmdir(leftover.dir.c_str()) == 0) {
        ++removed;
        return true;
      }
      leftover.error = errno;
      return errno == ENOENT;
    });
    if (busy.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& leftover : busy) {
    KYR_LOG_WARN(kTreeLogTarget, fmt::format("Failed to remove cgroup {} left by an earlier run: {}",
                                             leftover.dir.string(), std::strerror(leftover.error)));
  }
  return removed;
}

void ProcessTree::kill_fallback() {
  // No child was started: nothing is the module's.
  if (leader_ <= 0) return;
  // Stop first, so nothing forks while the set is being found, then kill the lot.
  std::unordered_set<pid_t> stopped;
  for (int round = 0; round < kKillRounds; ++round) {
    bool fresh = false;
    for (const auto& p : fallback_members(scan_processes(), leader_, leader_alive_)) {
      if (p.state == 'Z' || stopped.contains(p.pid)) continue;
      ::kill(p.pid, SIGSTOP);
      stopped.insert(p.pid);
      fresh = true;
    }
    if (!fresh) break;
  }
  for (const pid_t pid : stopped) ::kill(pid, SIGKILL);
}

void ProcessTree::kill_all() {
  std::lock_guard lock(mutex_);
  if (removed_) return;
  if (tracker_) {
    kill_cgroup(*tracker_, tracker_is_v2_);
  } else {
    kill_fallback();
  }
}

bool ProcessTree::finish() {
  kill_all();
  std::lock_guard lock(mutex_);
  if (removed_) return true;
  reap_adopted();
  if (!tracker_) {
    if (leader_ <= 0) {
      removed_ = true;
      return true;
    }
    for (const auto& p : fallback_members(scan_processes(), leader_, leader_alive_)) {
      if (p.state != 'Z' || p.ppid == ::getpid()) return false;
    }
    removed_ = true;
    return true;
  }
  // A cgroup can go once its last member is gone; until then rmdir says EBUSY.
  if (tracker_ && tracker_ != pids_v1_ && ::rmdir(tracker_->c_str()) != 0 && errno != ENOENT) return false;
  if (pids_v1_ && ::rmdir(pids_v1_->c_str()) != 0 && errno != ENOENT) return false;
  removed_ = true;
  return true;
}

}  // namespace kyr::core::process
