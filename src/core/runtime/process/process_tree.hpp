#pragma once
// Everything a module's process started, kept together so that all of it ends with the
// module. Preferred: a cgroup of its own (v2 under the host's cgroup when that subtree is
// writable; else a v1 pids cgroup), which no descendant can leave and which also carries
// the pids limit. Without a writable cgroup: the leader's process group, plus the host
// as child subreaper so descendants that leave the tree (setsid, double fork) come back
// to the host, where a /proc scan finds and kills them.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace kyr::core::process {

enum class TreeContainment : std::uint8_t {
  // A cgroup when one can be made, else the process-group fallback.
  Automatic,
  // The process-group fallback only.
  ProcessGroup,
};

class ProcessTree {
 public:
  // Never fails: what cannot be made is left out and the fallback covers the rest.
  // `max_pids` 0: no pids limit. `owner` marks the cgroups' names (see remove_leftovers).
  [[nodiscard]] static std::shared_ptr<ProcessTree> create(std::string_view label, std::uint32_t max_pids,
                                                           TreeContainment mode = TreeContainment::Automatic,
                                                           std::string_view owner = {});
  // Removes the cgroups made for `owner` that are still there beside the host's own:
  // the caller's earlier runs', when it knows that no run of it still lives. What is left
  // running in one is killed first, since nothing supervises it any more. Blocking, a
  // few seconds at most. Answers how many directories went; none without an owner.
  static std::size_t remove_leftovers(std::string_view owner);
  ~ProcessTree();
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // The cgroup.procs files the child writes "0" into before exec (close-on-exec).
  [[nodiscard]] const std::vector<int>& join_fds() const { return join_fds_; }
  // Called once the child has started (or failed to): the host needs them no longer.
  void close_join_fds();
  void set_leader(pid_t leader) { leader_ = leader; }
  // After the leader was collected its id may name another process: only its group
  // (which keeps the id reserved while a member lives) still counts.
  void leader_exited() { leader_alive_ = false; }

  // Membership cannot be left: a cgroup tracks the module.
  [[nodiscard]] bool tracked_by_cgroup() const { return tracker_.has_value(); }
  // A pids limit is in place in the module's cgroup.
  [[nodiscard]] bool pids_limited() const { return pids_limited_; }
  // The cgroup directories made for the module.
  [[nodiscard]] std::vector<std::filesystem::path> cgroup_dirs() const;

  // SIGKILL to every process of the module. Blocking, short: cgroup files or one /proc
  // scan per round.
  void kill_all();
  // Kills what is left, collects the host's adopted orphans among them and removes the
  // cgroup directories once empty; true when nothing of the module is left.
  bool finish();

  // The host's own children that other code waits for; a child of the host that is not
  // listed was adopted as an orphan. Launch and ChildProcess keep this.
  static void register_direct_child(pid_t pid);
  static void unregister_direct_child(pid_t pid);
  // Collects the orphans the host adopted that have exited, so none stays a zombie while
  // its module lives on. Only adopted ones: never a child other code waits for.
  static void reap_adopted_orphans();

 private:
  ProcessTree() = default;
  void kill_cgroup(const std::filesystem::path& dir, bool has_kill_file);
  void kill_fallback();

  std::mutex mutex_;
  std::optional<std::filesystem::path> tracker_;  // the cgroup that holds the module
  bool tracker_is_v2_ = false;
  std::optional<std::filesystem::path> pids_v1_;  // a v1 pids cgroup, tracker or limit only
  bool pids_limited_ = false;
  std::vector<int> join_fds_;
  pid_t leader_ = 0;
  std::atomic<bool> leader_alive_ = true;
  bool removed_ = false;
};

}  // namespace kyr::core::process
