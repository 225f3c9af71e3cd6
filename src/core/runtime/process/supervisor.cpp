#include "core/runtime/process/supervisor.hpp"

#include "core/log/log.hpp"
#include "core/runtime/process/restart.hpp"
#include "core/runtime/process/spawn.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;

namespace {

// The child to watch: none once a stop took it out of the handle. A child the reaper has
// already collected is still judged: it may have crashed before the first look.
asio::awaitable<std::optional<ChildProcess>> current_child(const SharedProcessHandle& handle) {
  auto guard = co_await handle->lock();
  co_return (*guard)->child;
}

// One watch of the child and, after an exit, the decision and the restart. False ends
// the task.
asio::awaitable<bool> supervise_once(const ModuleId& module_id, const std::optional<std::filesystem::path>& work_dir,
                                     const SharedProcessHandle& handle, const std::shared_ptr<LaunchRecords>& records) {
  const std::string shown = module_id.to_string();
  auto child = co_await current_child(handle);
  if (!child) {
    KYR_LOG_DEBUG(kProviderLogTarget, "No child process to monitor - supervision task exiting", {{"module_id", shown}});
    co_return false;
  }
  KYR_LOG_DEBUG(kProviderLogTarget, "Supervision task monitoring process", {{"module_id", shown}, {"pid", child->pid()}});
  // The pidfd wakes this at the exit itself; no lock is held meanwhile.
  (void)co_await child->wait();
  KYR_LOG_ERROR(kProviderLogTarget, "Process crashed or exited unexpectedly", {{"module_id", shown}});

  std::shared_ptr<ModuleSupervisor> supervisor;
  {
    auto guard = co_await handle->lock();
    supervisor = (*guard)->supervisor;
  }
  const SupervisionState state = co_await supervisor->current();
  if (state != SupervisionState::Starting && state != SupervisionState::Running) {
    KYR_LOG_INFO(kProviderLogTarget, "Module exited in expected state - not restarting",
                 {{"module_id", shown}, {"state", std::string(supervision_state_name(state))}});
    co_return false;
  }
  const auto& policy = supervisor->policy();
  const auto delay = policy->should_restart();
  if (!delay) {
    KYR_LOG_ERROR(kProviderLogTarget, "Restart rate limit exceeded - marking module as FAILED",
                  {{"module_id", shown}, {"restart_count", policy->restart_count()}});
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
    co_await supervisor->transition_to(SupervisionState::Failed);
    co_return false;
  }
  const std::string module_name = record->manifest ? record->manifest->module.name : module_id.name;
  auto restarted = co_await restart_module_process(module_id, std::move(*record), handle,
                                                   module_scratch_dir(work_dir, module_name));
  if (!restarted) {
    KYR_LOG_ERROR(kProviderLogTarget, "Module restart failed",
                  {{"module_id", shown}, {"error", restarted.error().to_string()}});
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
