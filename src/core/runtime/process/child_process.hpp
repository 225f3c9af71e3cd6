#pragma once
// A started child process, held through a pidfd: waits are bounded, an exit wakes every
// waiter, and a background reaper collects the exit whether or not anyone still holds a
// handle, so no zombie stays. Copies share one child; dropping the last copy neither
// signals nor kills it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/core_error.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::process {

inline constexpr std::string_view kLifecycleLogTarget = "kyr_core::runtime::process::lifecycle";

inline constexpr std::chrono::seconds kGracefulStopTimeout{5};

class ProcessTree;

namespace detail {
struct ChildState;
}

class ChildProcess {
 public:
  // Takes the pidfd of a child that leads its own process group; the reaper starts on
  // `executor` at once. With a `tree`, everything the child started is killed once the
  // child has ended, whatever ended it, and the tree's cgroups are removed.
  ChildProcess(const boost::asio::any_io_executor& executor, int pid, int pidfd,
               std::shared_ptr<ProcessTree> tree = nullptr);
  // A child whose exit was already collected elsewhere.
  [[nodiscard]] static ChildProcess already_exited(int pid, int exit_code);

  // The process id, 0 once the exit was observed.
  [[nodiscard]] int pid() const;
  // The process id as started (the group id), kept after the exit.
  [[nodiscard]] int process_group() const;
  [[nodiscard]] bool exited() const;
  // The exit status of a normal exit, -1 for an end by a signal; none while running.
  [[nodiscard]] std::optional<int> exit_code() const;
  // How it ended, for people: "exited with status 3", "killed by signal 6 (SIGABRT)",
  // "killed by signal 11 (SIGSEGV), core dumped"; none while running.
  [[nodiscard]] std::optional<std::string> exit_description() const;
  // The number of the signal that ended it; none while running or after a normal exit.
  [[nodiscard]] std::optional<int> end_signal() const;

  // The exit code, or none when `timeout` passed first.
  boost::asio::awaitable<std::optional<int>> wait_for(std::chrono::steady_clock::duration timeout) const;
  // Unbounded: the supervision wakes on the exit through this.
  boost::asio::awaitable<int> wait() const;

  // Through the pidfd, so a reused process id is never hit. Fails once the child exited.
  Result<void> signal(int signal_number) const;
  // To the child's whole group (its descendants that stayed in it).
  Result<void> signal_group(int signal_number) const;

  // SIGKILL to the group and the tree, then waits (bounded) for the reaper to collect the
  // leader.
  boost::asio::awaitable<void> kill_group_and_reap() const;

  struct StopOutcome {
    int exit_code = 0;
    // The grace period ran out and the group was killed.
    bool killed = false;
  };
  // SIGTERM to the group; after `grace` SIGKILL to the group, reap and warn. Whatever of
  // the tree outlives the leader is killed either way. The time-out
  // error "process_shutdown" only when even the kill was not seen to end the child.
  boost::asio::awaitable<Result<StopOutcome>> stop_gracefully(
      const ModuleId& module_id, std::chrono::steady_clock::duration grace = kGracefulStopTimeout) const;

 private:
  explicit ChildProcess(std::shared_ptr<detail::ChildState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChildState> state_;
};

}  // namespace kyr::core::process
