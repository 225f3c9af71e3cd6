#include "core/runtime/process/supervisor.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/async/race.hpp"
#include "core/log/log.hpp"
#include "core/runtime/process/restart.hpp"
#include "core/runtime/process/spawn.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;

namespace {

// How long a lost stream waits for the process's own exit before it is stopped.
constexpr std::chrono::milliseconds kExitAfterStreamLoss{500};

// What one cycle watches: the child (none once a stop took it out of the handle) and the
// loss signal of its stream. A child the reaper has already collected is still judged: it
// may have crashed before the first look.
struct Watched {
  std::optional<ChildProcess> child;
  CancellationToken stream_lost;
  std::shared_ptr<ModuleSupervisor> supervisor;
};

asio::awaitable<Watched> watched(const SharedProcessHandle& handle) {
  auto guard = co_await handle->lock();
  const ProcessModuleHandle& module = **guard;
  co_return Watched{module.child, module.stream_lost(), module.supervisor};
}

// One watch of the child and, after an exit, the decision and the restart. False ends
// the task.
asio::awaitable<bool> supervise_once(const ModuleId& module_id, const std::optional<std::filesystem::path>& work_dir,
                                     const SharedProcessHandle& handle, const std::shared_ptr<LaunchRecords>& records) {
  const std::string shown = module_id.to_string();
  auto [child, stream_lost, supervisor] = co_await watched(handle);
  if (!child) {
    KYR_LOG_DEBUG(kProviderLogTarget, "No child process to monitor - supervision task exiting", {{"module_id", shown}});
    co_return false;
  }
  // The process id as started: pid() reads 0 once the exit has been collected.
  const int pid = child->process_group();
  KYR_LOG_DEBUG(kProviderLogTarget, "Supervision task monitoring process", {{"module_id", shown}, {"pid", pid}});
  // The pidfd wakes this at the exit itself, the signal when the stream was lost while the
  // process lives on (a module that stalled mid-frame or stopped reading); no lock is held.
  auto exit = child->wait();
  auto lost = stream_lost.cancelled();
  const auto woken = co_await race(std::move(exit), std::move(lost));
  bool stream_gone = woken.index() == 1;
  // A process that ends closes its stream too, and the loss may be seen first: what the
  // exit says is the crash's cause.
  if (stream_gone) {
    const auto ended = co_await child->wait_for(kExitAfterStreamLoss);
    stream_gone = !ended.has_value();
  }

  // A stop the host asked for set the state first: that exit is expected, not a crash.
  const SupervisionState state = co_await supervisor->current();
  if (state != SupervisionState::Starting && state != SupervisionState::Running) {
    KYR_LOG_INFO(kProviderLogTarget, "Module exited in expected state - not restarting",
                 {{"module_id", shown}, {"state", std::string(supervision_state_name(state))}});
    co_return false;
  }
  std::string crash;
  if (stream_gone) {
    KYR_LOG_ERROR(kProviderLogTarget, "IPC stream lost - stopping the module process for a restart",
                  {{"module_id", shown}, {"pid", pid}});
    crash = fmt::format("IPC stream lost (pid {})", pid);
  } else {
    const std::string how = child->exit_description().value_or("exited");
    std::vector<log::Field> fields{{"module_id", shown}, {"pid", pid}, {"exit", how}};
    if (const auto signal = child->end_signal()) {
      fields.push_back({"signal", *signal});
    } else if (const auto code = child->exit_code(); code && *code >= 0) {
      fields.push_back({"exit_status", *code});
    }
    KYR_LOG_ERROR(kProviderLogTarget, "Process crashed or exited unexpectedly", fields);
    crash = fmt::format("pid {} {}", pid, how);
  }
  supervisor->record_error(crash);
  // Whatever is left of the module (the process with a dead stream, or descendants of a
  // crashed one) goes before a replacement starts.
  co_await child->kill_group_and_reap();

  const auto& policy = supervisor->policy();
  const auto delay = policy->should_restart();
  if (!delay) {
    KYR_LOG_ERROR(kProviderLogTarget, "Restart rate limit exceeded - marking module as FAILED",
                  {{"module_id", shown}, {"restart_count", policy->restart_count()}});
    supervisor->record_error(fmt::format("{}; restart rate limit exceeded after {} restarts", crash,
                                         policy->restart_count()));
    co_await supervisor->transition_to(SupervisionState::Failed);
    co_return false;
  }
  KYR_LOG_INFO(kProviderLogTarget, "Module crash detected - scheduling restart after backoff",
               {{"module_id", shown}, {"delay_secs", delay->count()}, {"restart_count", policy->restart_count()}});
  co_await supervisor->transition_to(SupervisionState::Restarting);
  const auto backoff = policy->record_restart();
  const auto& clock = policy->clock();
  co_await clock->sleep_until(Clock::add_seconds(clock->now(), static_cast<std::uint64_t>(backoff.count())));
  KYR_LOG_INFO(kProviderLogTarget, "Initiating module restart after backoff", {{"module_id", shown}});

  auto record = records->get(module_id);
  if (!record) {
    KYR_LOG_ERROR(kProviderLogTarget, "No metadata found for module restart", {{"module_id", shown}});
    supervisor->record_error(fmt::format("{}; no metadata found for module restart", crash));
    co_await supervisor->transition_to(SupervisionState::Failed);
    co_return false;
  }
  const std::string module_name = record->manifest ? record->manifest->module.name : module_id.name;
  auto restarted = co_await restart_module_process(module_id, std::move(*record), handle,
                                                   module_scratch_dir(work_dir, module_name));
  if (!restarted) {
    KYR_LOG_ERROR(kProviderLogTarget, "Module restart failed",
                  {{"module_id", shown}, {"error", restarted.error().to_string()}});
    supervisor->record_error(fmt::format("{}; restart failed: {}", crash, restarted.error().to_string()));
    co_await supervisor->transition_to(SupervisionState::Failed);
    co_return false;
  }
  KYR_LOG_INFO(kProviderLogTarget, "Module restart completed successfully",
               {{"module_id", shown}, {"restart_count", policy->restart_count()}});
  co_return true;
}

}  // namespace

asio::awaitable<void> supervision_task(ModuleId module_id, std::optional<std::filesystem::path> work_dir,
                                       SharedProcessHandle handle, std::shared_ptr<LaunchRecords> launch_records) {
  const std::string shown = module_id.to_string();
  KYR_LOG_INFO(kProviderLogTarget, "Supervision task started - monitoring for crashes", {{"module_id", shown}});
  for (;;) {
    const bool again = co_await supervise_once(module_id, work_dir, handle, launch_records);
    if (!again) break;
  }
  KYR_LOG_INFO(kProviderLogTarget, "Supervision task terminated", {{"module_id", shown}});
}

}  // namespace kyr::core::process
