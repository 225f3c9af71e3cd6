#pragma once
// fork and exec for the host's children (modules and interpreter probes). Everything the
// child needs is prepared before the fork; the child makes only async-signal-safe calls
// and sends the errno of a failed step through a close-on-exec pipe, so a start that
// cannot happen is reported by the parent, never half-run.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kyr::core::process {

struct LaunchSpec {
  // Searched for in the child's PATH (or the default search path) when it has no slash.
  std::string program;
  std::vector<std::string> arguments;
  // "NAME=value" entries; none inherits the host's environment.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> working_dir;
  bool own_process_group = true;
  // Applied with no-new-privileges just before exec; -1 for none.
  int landlock_ruleset = -1;
  // cgroup.procs files the child moves itself into first.
  std::vector<int> cgroup_join_fds;
  // RLIMIT_NPROC of the child.
  std::optional<unsigned long> max_processes;
  // The user the child becomes (supplementary groups dropped); none keeps the host's.
  struct User {
    unsigned uid = 0;
    unsigned gid = 0;
  };
  std::optional<User> user;
};

struct Launched {
  int pid = -1;
  int pidfd = -1;
  int stdout_fd = -1;  // read ends, close-on-exec, owned by the caller
  int stderr_fd = -1;
};

// The started child, or the errno of the failed start (the child, if any, is collected).
[[nodiscard]] std::expected<Launched, int> launch_process(const LaunchSpec& spec);

}  // namespace kyr::core::process
