/*
 * Brings a module back after its process has gone, keeping the same handle object. A restart opens
 * a listener on a new socket path, spawns a child from the launch record, waits for it to connect,
 * swaps child and stream into the handle, and then initialises the module with the context cached
 * there. The handle's mutex is taken separately for each step that touches the handle, and is not
 * held while the child starts and connects. A failure after the spawn kills the new child's
 * process group before the error is returned.
 */
#include "core/runtime/process/restart.hpp"

#include <fmt/format.h>

#include "core/event_bus/module_subscriptions.hpp"
#include "core/formats/debug_format.hpp"
#include "core/log/log.hpp"
#include "core/runtime/process/listener.hpp"
#include "core/runtime/process/spawn.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;

// The caller holds the handle's mutex, and the stream's own lock is taken inside it. The handle is
// changed in place because others, such as the bus relay, keep a pointer to it across restarts.
asio::awaitable<void> replace_process(ProcessModuleHandle& handle, ChildProcess child, IpcStream stream) {
  KYR_LOG_INFO(kHandleLogTarget, "Replacing process and IPC stream for restart",
               {{"module_id", handle.module_id.to_string()}, {"new_pid", child.pid()}});
  // The new stream signals a loss of its own; requests still waiting on the old one fail.
  handle.reset_for_new_process();
  {
    auto slot = co_await handle.ipc_stream->lock();
    // The new child is passed in explicitly, since handle.child is still the old one at this
    // point.
    slot->emplace(handle.open_connection(std::move(stream), child));
  }
  // The old child has ended; releasing it neither signals nor leaves a zombie.
  handle.child = std::move(child);
}

namespace {

// The spawn's own texts, told apart as a restart's in the interpreter form.
CoreError restart_spawn_error(CoreError error, const std::string& shown) {
  if (error.kind() != CoreError::Kind::ModuleLoad) return error;
  const std::string text(error.text());
  for (const std::string& prefix : {fmt::format("Failed to create scratch dir for module {}: ", shown),
                                   fmt::format("Failed to spawn process for module {}: ", shown)}) {
    if (text.starts_with(prefix)) {
      // Drops the closing ": " so that " restart" can go before it: for module m, "Failed to spawn
      // process for module m: no memory" becomes "Failed to spawn process for module m restart: no
      // memory". Text with neither prefix is returned unchanged.
      const auto head = prefix.substr(0, prefix.size() - 2);
      return CoreError::module_load(fmt::format("{} restart: {}", head, text.substr(prefix.size())));
    }
  }
  return error;
}

asio::awaitable<Result<void>> restart_with_listener(const ModuleId& module_id, const ModuleLaunchRecord& record,
                                                    const SharedProcessHandle& handle,
                                                    std::optional<std::filesystem::path> scratch_dir,
                                                    IpcListener& listener) {
  const std::string shown = module_id.to_string();
  const bool sandboxed = record.manifest && record.manifest->sandbox.has_value();
  KYR_LOG_DEBUG(kProviderLogTarget, "Spawning replacement process",
                {{"module_id", shown},
                 {"executable", record.executable},
                 {"script_path", record.script_path ? fmt::format("Some({})", debug_quote(*record.script_path))
                                                    : std::string("None")},
                 {"sandbox", sandboxed}});
  SpawnRequest request{record.executable,
                       record.script_path,
                       listener.socket_path(),
                       module_id,
                       std::move(scratch_dir),
                       record.manifest ? record.manifest->sandbox : std::nullopt,
                       std::nullopt};
  // Without a recorded root the artefact's own directory is used: "/srv/m/run.py" gives "/srv/m".
  // A bare file name has no parent path, so bundle_dir is then left unset in the request.
  const auto bundle_dir = record.root.empty() ? std::filesystem::path(record.artifact_path).parent_path() : record.root;
  if (!bundle_dir.empty()) request.bundle_dir = bundle_dir;
  request.settings = record.sandbox_settings;
  request.bundle_extracted = record.files != nullptr;
  auto spawned = co_await spawn_module_process(std::move(request));
  if (!spawned) {
    // Only modules with a script path get the reworded error; the others return the spawn's error
    // as it is.
    co_return fail(record.script_path ? restart_spawn_error(std::move(spawned.error()), shown)
                                      : std::move(spawned.error()));
  }
  ChildProcess child = std::move(*spawned);
  const int new_pid = child.pid();
  KYR_LOG_INFO(kProviderLogTarget, "Replacement process spawned, waiting for IPC connection",
               {{"module_id", shown}, {"new_pid", new_pid}});
  // The time limit starts once the child is spawned, so a slow spawn does not use up its time to
  // connect.
  const auto deadline = std::chrono::steady_clock::now() + kRestartConnectTimeout;
  auto accepted = co_await accept_ipc_connection(listener, new_pid, deadline);
  // Two failures meet here: an error from accepting, returned as it is, and an empty result,
  // reported as a time-out.
  if (!accepted || !*accepted) {
    // Nothing may be left running outside the handle.
    co_await child.kill_group_and_reap();
    if (!accepted) co_return fail(std::move(accepted.error()));
    co_return fail(CoreError::timeout("ipc_connection_restart", kRestartConnectTimeout,
                                      fmt::format("Module {} did not connect during restart", shown)));
  }
  KYR_LOG_INFO(kProviderLogTarget, "IPC connection established for restarted module",
               {{"module_id", shown}, {"new_pid", new_pid}});
  {
    auto guard = co_await handle->lock();
    // The child is passed as a copy, so the local one can still kill the group if a later step
    // fails; the stream is moved.
    co_await replace_process(**guard, child, std::move(**accepted));
  }
  std::optional<Bytes> context;
  {
    auto guard = co_await handle->lock();
    auto cached = co_await (*guard)->init_context->lock();
    // Copied, not moved out, because init below consumes its argument and a later restart needs
    // the cached context again.
    context = *cached;
  }
  if (!context) {
    KYR_LOG_ERROR(kProviderLogTarget, "No cached init context available for restart", {{"module_id", shown}});
    co_await child.kill_group_and_reap();
    co_return fail(CoreError::runtime(fmt::format("Module {} has no cached init context for restart", shown)));
  }
  // The replacement subscribes again as it initialises: what the crashed process held
  // would otherwise deliver every event twice.
  {
    std::shared_ptr<EventBusService> events;
    {
      auto guard = co_await handle->lock();
      // The bus pointer is copied out so that the handle's mutex is free again before the
      // unsubscribing is awaited. Its result is ignored, so the restart goes on either way.
      if ((*guard)->service_context) events = (*guard)->service_context->event_bus;
    }
    (void)co_await unsubscribe_module(std::move(events), module_id);
  }
  KYR_LOG_INFO(kProviderLogTarget, "Re-initializing restarted module with cached context", {{"module_id", shown}});
  Result<void> initialised;
  {
    auto guard = co_await handle->lock();
    // The mutex stays held for the whole initialisation, so other users of the handle wait until
    // it ends.
    initialised = co_await (*guard)->init(std::move(*context));
  }
  if (!initialised) {
    KYR_LOG_ERROR(kProviderLogTarget, "Failed to initialize restarted module",
                  {{"module_id", shown}, {"error", initialised.error().to_string()}});
    co_await child.kill_group_and_reap();
    co_return initialised;
  }
  // The supervision task reports the completion, with the restart count.
  co_return Result<void>{};
}

}  // namespace

// Takes its arguments by value so that they live in the coroutine's frame across every suspension;
// the inner coroutine only refers to them and to the listener, and is awaited here before they go.
asio::awaitable<Result<void>> restart_module_process(ModuleId module_id, ModuleLaunchRecord record,
                                                     SharedProcessHandle handle,
                                                     std::optional<std::filesystem::path> scratch_dir) {
  const std::string shown = module_id.to_string();
  KYR_LOG_INFO(kProviderLogTarget, "Attempting module restart", {{"module_id", shown}});
  const std::string socket_path = new_ipc_socket_path(record.sandbox_settings.owner);
  KYR_LOG_DEBUG(kProviderLogTarget, "Creating new IPC listener for restart",
                {{"module_id", shown}, {"socket_path", socket_path}});
  auto listener = co_await create_ipc_listener(socket_path);
  if (!listener) co_return fail(std::move(listener.error()));
  // The listener goes (socket file and directory removed) on every return.
  co_return co_await restart_with_listener(module_id, record, handle, std::move(scratch_dir), *listener);
}

}  // namespace kyr::core::process
