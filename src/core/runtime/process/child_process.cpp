#include "core/runtime/process/child_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "core/async/race.hpp"
#include "core/log/log.hpp"
#include "core/runtime/process/process_tree.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

// How long a SIGKILLed group's leader is given to be collected.
constexpr std::chrono::seconds kReapAfterKill{5};
// How long the rest of a tree is given to die and its cgroups to be removed.
constexpr std::chrono::seconds kTreeCleanup{10};
constexpr std::chrono::milliseconds kTreeCleanupPace{20};
constexpr std::chrono::seconds kOrphanReapPace{1};

namespace {

asio::awaitable<void> clean_up_tree(std::shared_ptr<ProcessTree> tree) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = Steady::now() + kTreeCleanup;
  while (!tree->finish() && Steady::now() < deadline) {
    timer.expires_after(kTreeCleanupPace);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

namespace detail {

struct ChildState {
  ChildState(asio::any_io_executor ex, int child_pid, int child_pidfd, std::shared_ptr<ProcessTree> child_tree)
      : executor(std::move(ex)), pid(child_pid), pidfd(child_pidfd), tree(std::move(child_tree)) {
    if (pidfd >= 0) ProcessTree::register_direct_child(pid);
  }
  ~ChildState() {
    if (pidfd >= 0) ::close(pidfd);
  }
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;

  // Collects the exit when there is one; true once it is known.
  bool try_reap() {
    {
      std::lock_guard lock(mutex);
      if (exit_code) return true;
      siginfo_t info{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
        // Collected by someone else (a host-wide SIGCHLD policy): the status is lost.
        if (errno != ECHILD) return false;
        exit_code = -1;
      } else {
        if (info.si_pid == 0) return false;
        exit_code = info.si_code == CLD_EXITED ? info.si_status : -1;
        // waitid hands over what WEXITSTATUS and WTERMSIG would read from a wait status.
        if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
          end_signal = info.si_status;
          core_dumped = info.si_code == CLD_DUMPED;
        }
      }
    }
    ended();
    return true;
  }

  // Once, at the leader's end: nothing it started may outlive it.
  void ended() {
    ProcessTree::unregister_direct_child(pid);
    if (!tree) return;
    tree->leader_exited();
    tree->kill_all();
    if (executor) {
      asio::co_spawn(executor, clean_up_tree(tree), asio::detached);
    } else {
      (void)tree->finish();
    }
  }

  std::optional<int> observed() const {
    std::lock_guard lock(mutex);
    return exit_code;
  }

  asio::any_io_executor executor;
  const int pid;
  const int pidfd;
  const std::shared_ptr<ProcessTree> tree;
  mutable std::mutex mutex;
  std::optional<int> exit_code;
  std::optional<int> end_signal;  // set when a signal ended it
  bool core_dumped = false;
};

}  // namespace detail

namespace {

using detail::ChildState;

// Waits until the pidfd reports the exit (or the time runs out) and collects it.
asio::awaitable<std::optional<int>> await_exit(std::shared_ptr<ChildState> state,
                                               std::optional<Steady::duration> timeout) {
  if (state->try_reap()) co_return state->observed();
  const auto deadline = timeout ? Steady::now() + *timeout : Steady::time_point::max();
  const int fd = ::fcntl(state->pidfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return state->observed();
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, fd);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (state->try_reap()) co_return state->observed();
    if (Steady::now() >= deadline) co_return std::nullopt;
    timer.expires_at(deadline);
    auto readable = watch.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    auto elapsed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await race(std::move(readable), std::move(elapsed));
    if (first.index() == 0) {
      auto [ec] = std::get<0>(first);
      // The descriptor cannot be watched: fall back to polling at a modest pace.
      if (ec && ec != asio::error::operation_aborted) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }
}

// Collects the exit whoever still holds a handle, so no zombie stays.
asio::awaitable<void> reap(std::shared_ptr<ChildState> state) {
  auto got = await_exit(state, std::nullopt);
  (void)co_await std::move(got);
}

// Without a cgroup, what leaves the module's tree comes back to the host as an orphan;
// those that exit meanwhile are collected at a slow pace while the module lives.
asio::awaitable<void> reap_orphans(std::shared_ptr<ChildState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!state->observed()) {
    timer.expires_after(kOrphanReapPace);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    ProcessTree::reap_adopted_orphans();
  }
}

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

ChildProcess::ChildProcess(const asio::any_io_executor& executor, int pid, int pidfd,
                           std::shared_ptr<ProcessTree> tree)
    : state_(std::make_shared<ChildState>(executor, pid, pidfd, std::move(tree))) {
  asio::co_spawn(executor, reap(state_), asio::detached);
  if (state_->tree && !state_->tree->tracked_by_cgroup()) {
    asio::co_spawn(executor, reap_orphans(state_), asio::detached);
  }
}

ChildProcess ChildProcess::already_exited(int pid, int exit_code) {
  auto state = std::make_shared<ChildState>(asio::any_io_executor{}, pid, -1, nullptr);
  state->exit_code = exit_code;
  return ChildProcess(std::move(state));
}

int ChildProcess::pid() const { return state_->observed() ? 0 : state_->pid; }
int ChildProcess::process_group() const { return state_->pid; }
bool ChildProcess::exited() const {
  if (state_->pidfd < 0) return true;
  return state_->try_reap();
}
std::optional<int> ChildProcess::exit_code() const {
  (void)exited();
  return state_->observed();
}

std::optional<std::string> ChildProcess::exit_description() const {
  (void)exited();
  std::lock_guard lock(state_->mutex);
  if (!state_->exit_code) return std::nullopt;
  if (state_->end_signal) {
    const int number = *state_->end_signal;
    const char* abbrev = ::sigabbrev_np(number);
    std::string text = abbrev != nullptr ? fmt::format("killed by signal {} (SIG{})", number, abbrev)
                                         : fmt::format("killed by signal {}", number);
    if (state_->core_dumped) text += ", core dumped";
    return text;
  }
  // -1 without a signal: the status was collected elsewhere and is lost.
  if (*state_->exit_code < 0) return std::string("exited with an unknown status");
  return fmt::format("exited with status {}", *state_->exit_code);
}

std::optional<int> ChildProcess::end_signal() const {
  (void)exited();
  std::lock_guard lock(state_->mutex);
  return state_->end_signal;
}

asio::awaitable<std::optional<int>> ChildProcess::wait_for(Steady::duration timeout) const {
  if (state_->pidfd < 0) co_return state_->observed();
  co_return co_await await_exit(state_, timeout);
}

asio::awaitable<int> ChildProcess::wait() const {
  if (state_->pidfd < 0) co_return state_->observed().value_or(-1);
  auto got = co_await await_exit(state_, std::nullopt);
  co_return got.value_or(-1);
}

Result<void> ChildProcess::signal(int signal_number) const {
  std::lock_guard lock(state_->mutex);
  if (state_->exit_code || state_->pidfd < 0) return fail(CoreError::runtime(errno_text(ESRCH)));
  if (::syscall(SYS_pidfd_send_signal, state_->pidfd, signal_number, nullptr, 0) != 0) {
    return fail(CoreError::runtime(errno_text(errno)));
  }
  return {};
}

Result<void> ChildProcess::signal_group(int signal_number) const {
  // Under the lock the leader is not collected meanwhile: until it is, its id cannot name
  // another group. After that the id stays reserved as long as a member of the group
  // lives, which is the case this signal is for (descendants left behind).
  std::lock_guard lock(state_->mutex);
  if (state_->pid <= 0) return fail(CoreError::runtime(errno_text(ESRCH)));
  if (::killpg(state_->pid, signal_number) != 0) return fail(CoreError::runtime(errno_text(errno)));
  return {};
}

asio::awaitable<void> ChildProcess::kill_group_and_reap() const {
  (void)signal_group(SIGKILL);
  if (state_->tree) state_->tree->kill_all();
  (void)co_await wait_for(kReapAfterKill);
}

asio::awaitable<Result<ChildProcess::StopOutcome>> ChildProcess::stop_gracefully(const ModuleId& module_id,
                                                                               Steady::duration grace) const {
  const std::string id = module_id.to_string();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(grace).count();
  KYR_LOG_INFO(kLifecycleLogTarget, "Initiating graceful shutdown",
               {{"module_id", id}, {"pid", pid()}, {"timeout_secs", secs}});
  if (!exited()) {
    auto sent = signal_group(SIGTERM);
    if (!sent) {
      KYR_LOG_WARN(kLifecycleLogTarget, "Failed to send SIGTERM",
                   {{"module_id", id}, {"pid", pid()}, {"error", sent.error().text()}});
    } else {
      KYR_LOG_DEBUG(kLifecycleLogTarget, "SIGTERM sent successfully", {{"module_id", id}, {"pid", pid()}});
    }
  }
  const int shown_pid = pid();
  auto code = co_await wait_for(grace);
  if (code) {
    KYR_LOG_INFO(kLifecycleLogTarget, "Process exited gracefully",
                 {{"module_id", id}, {"pid", shown_pid}, {"exit_code", *code}});
    co_return StopOutcome{*code, false};
  }
  KYR_LOG_WARN(kLifecycleLogTarget, "Graceful shutdown timeout, process still running",
               {{"module_id", id}, {"pid", shown_pid}});
  // Nothing of the module may outlive its unload: the whole group goes, grandchildren too.
  (void)signal_group(SIGKILL);
  if (state_->tree) state_->tree->kill_all();
  code = co_await wait_for(kReapAfterKill);
  if (!code) {
    co_return fail(CoreError::timeout("process_shutdown", grace,
                                      fmt::format("Module {} did not exit within timeout", id)));
  }
  KYR_LOG_WARN(kLifecycleLogTarget, "Process group killed after graceful shutdown timeout",
               {{"module_id", id}, {"pid", shown_pid}, {"exit_code", *code}});
  co_return StopOutcome{*code, true};
}

}  // namespace kyr::core::process
