/*
 * Runs each module as a child process that talks to the host over a socket, and keeps the tables
 * and tasks belonging to it under its module id. A load opens the socket, spawns the child, waits
 * for it to connect, builds its services and initialises it, and only then starts the bus relay
 * and the supervision task. Loads and unloads of one id take turns on a lock per id; calls into
 * the child take turns on the lock inside its shared handle, which is taken second. A load that
 * fails is undone, and an unload stops the module before its entries go. Status queries only try
 * the handle's lock, so a busy module does not hold them up.
 */
#include "core/runtime/module_metric_registry.hpp"
#include "core/runtime/module_health_table.hpp"
#include "core/runtime/process/provider.hpp"

#include "core/event_bus/module_subscriptions.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <unordered_set>

#include "core/async/bounded_channel.hpp"
#include "core/config/config_resolver.hpp"
#include "core/log/log.hpp"
#include "core/message_bus/scoped_message_bus.hpp"
#include "core/runtime/native/memory_limits.hpp"
#include "core/runtime/native/module_services.hpp"
#include "core/runtime/process/interpreter.hpp"
#include "core/runtime/process/kv_push.hpp"
#include "core/runtime/process/listener.hpp"
#include "core/runtime/process/relay.hpp"
#include "core/runtime/process/spawn.hpp"
#include "core/runtime/process/supervisor.hpp"
#include "core/runtime/registry_config_source.hpp"
#include "core/services/kv_watch_manager.hpp"
#include "core/tarn/capability_namespace.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;
using asio::awaitable;

// ---- adapter ---------------------------------------------------------------------------

awaitable<Result<void>> ProcessModuleHandleAdapter::init(Bytes payload) {
  // The guard lives until the awaited call has finished, not just while it starts. Calls into one
  // child therefore run one after the other, whichever adapter or provider method makes them.
  auto guard = co_await handle_->lock();
  co_return co_await (*guard)->init(std::move(payload));
}

awaitable<Result<Bytes>> ProcessModuleHandleAdapter::handle(Bytes message) {
  auto guard = co_await handle_->lock();
  co_return co_await (*guard)->handle(std::move(message));
}

// Waits for a call in progress, then stops the module through its handle. The provider's table
// entries, tasks and loaded count are not touched here; unload_locked clears those.
awaitable<Result<void>> ProcessModuleHandleAdapter::shutdown() {
  auto guard = co_await handle_->lock();
  co_return co_await (*guard)->shutdown();
}

awaitable<Result<bool>> ProcessModuleHandleAdapter::health_check() {
  auto guard = co_await handle_->lock();
  co_return co_await (*guard)->health_check();
}

// Reports without waiting. The handle's lock is held for the whole of a call into the module, so a
// module in the middle of a long message answers "locked" with just its id and runtime, and
// readers must expect the other keys to be absent.
nlohmann::json ProcessModuleHandleAdapter::status_json(const ModuleId& module_id, const SharedProcessHandle& handle) {
  nlohmann::json out = nlohmann::json::object();
  auto guard = handle->try_lock();
  if (!guard) {
    out["module_id"] = module_id.to_string();
    out["runtime"] = "process";
    out["status"] = "locked";
    return out;
  }
  // The three dereferences go through the optional from try_lock, the guard, and the shared
  // pointer that the lock protects.
  const ProcessModuleHandle& module = ***guard;
  // Without a child, or with a negative pid, this is 0. The clamp comes before the cast because -1
  // would otherwise turn into a huge unsigned number.
  out["pid"] = module.child ? static_cast<std::uint64_t>(std::max(module.child->pid(), 0)) : std::uint64_t{0};
  if (auto state = module.supervisor->state().try_lock()) {
    out["state"] = std::string(supervision_state_name(**state));
  } else {
    // Means that the state's own lock was busy at this moment, not that the supervisor reported
    // such a state.
    out["state"] = "UNKNOWN";
  }
  if (auto stream = module.ipc_stream->try_lock()) {
    out["has_stream"] = (*stream)->has_value();
  } else {
    // Also the answer when the stream's lock is taken, so false does not prove that the connection
    // is gone.
    out["has_stream"] = false;
  }
  out["has_child"] = module.child.has_value();
  out["restart_count"] = module.supervisor->policy()->restart_count();
  out["backoff_seconds"] = module.supervisor->policy()->last_backoff_secs();
  out["module_id"] = module.module_id.to_string();
  out["runtime"] = "process";
  return out;
}

// ---- provider --------------------------------------------------------------------------

ProcessRuntimeProvider::ProcessRuntimeProvider(std::shared_ptr<message_bus::MessageBus> message_bus,
                                               std::shared_ptr<services::KvStore> kv_store,
                                               std::shared_ptr<registry::ModuleRegistry> registry,
                                               std::shared_ptr<EventBusService> event_bus,
                                               asio::any_io_executor executor, services::ScopedKvFactory kv_factory)
    : message_bus_(std::move(message_bus)),
      kv_store_(std::move(kv_store)),
      event_bus_(std::move(event_bus)),
      registry_(std::move(registry)),
      executor_(std::move(executor)),
      kv_factory_(std::move(kv_factory)) {
  KYR_LOG_INFO(kProviderLogTarget, "Creating ProcessRuntimeProvider with shared infrastructure (unified architecture)");
  KYR_LOG_INFO(kProviderLogTarget,
               "ProcessRuntimeProvider created with shared MessageBus, KV Store, EventBus, and Registry - RBAC enabled");
}

// Started on first use and then shared by every module this provider loads. The mutex keeps two
// loads running at once from starting two wheels.
std::shared_ptr<DeadlineWheel> ProcessRuntimeProvider::deadline_wheel() {
  std::lock_guard lock(settings_mutex_);
  if (!deadline_wheel_) deadline_wheel_ = DeadlineWheel::start(executor_);
  return deadline_wheel_;
}

// Takes effect for init contexts built afterwards: init_context_for copies the value under the
// same mutex, and a load that already has its copy keeps it. Until this is called, the node id is
// "default".
void ProcessRuntimeProvider::set_node_id(std::string node_id) {
  std::lock_guard lock(settings_mutex_);
  node_id_ = std::move(node_id);
}

void ProcessRuntimeProvider::set_config_overrides(std::unordered_map<std::string, nlohmann::ordered_json> overrides) {
  std::lock_guard lock(settings_mutex_);
  config_overrides_ = std::move(overrides);
}

// load_locked copies both values into a module's service inputs, so they have to be set before the
// modules that need them are loaded.
void ProcessRuntimeProvider::set_local_store(std::filesystem::path dir, const security::ValueKey& key) {
  local_store_dir_ = std::move(dir);
  local_store_key_ = key;
}

// Gives up rather than wait: if a load or unload is changing the counters right now, the caller
// gets default values for this one call.
runtime::RuntimeStats ProcessRuntimeProvider::stats() const {
  std::unique_lock lock(stats_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  return stats_;
}

// Only the sign of the delta counts: +1 adds one, -1 takes one off, and a larger number would
// still move the count by one. At 0 a decrease is ignored, so the count cannot wrap round.
void ProcessRuntimeProvider::change_loaded(int delta) {
  std::lock_guard lock(stats_mutex_);
  if (delta > 0) {
    ++stats_.loaded_modules;
  } else if (stats_.loaded_modules > 0) {
    --stats_.loaded_modules;
  }
}

namespace {

// The child's resident memory from /proc; none once it is gone or unreadable.
std::optional<std::uint64_t> resident_bytes(int pid) {
  // Under /proc a pid of 0 or less names no process, and ChildProcess may hand one over.
  if (pid <= 0) return std::nullopt;
  const std::string path = fmt::format("/proc/{}/status", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  std::size_t used = 0;
  // One read may return less than asked for, so this goes on until end of file, an error or a full
  // buffer. An interrupted read is retried. Text beyond 4096 bytes is cut off.
  while (used < text.size()) {
    const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text.resize(used);
  auto rss = runtime::native::parse_vmrss(text);
  if (!rss) return std::nullopt;
  return *rss;
}

}  // namespace

// State, restarts and the last error come from the supervisor's own cell, so they are there even
// while the module is busy with a call. An id without a supervisor, because it is not loaded or
// its load has not got that far, gives no status at all.
std::optional<runtime::ModuleRuntimeStatus> ProcessRuntimeProvider::module_status(const ModuleId& id) const {
  auto supervisor = supervisor_cells_.get(id);
  if (!supervisor || !*supervisor) return std::nullopt;
  runtime::ModuleRuntimeStatus status;
  status.state = (*supervisor)->lifecycle()->state();
  status.restarts = (*supervisor)->policy()->restart_count();
  if (auto error = (*supervisor)->last_error()) {
    status.last_error = std::move(error->text);
    status.last_error_at = error->at;
  }
  if (auto shared = find_module(id)) {
    // Memory needs the child's pid, which sits behind the handle's lock. If the lock is taken or
    // there is no child, memory_bytes is simply left as it was constructed.
    if (auto guard = shared->try_lock(); guard && **guard && (**guard)->child) {
      status.memory_bytes = resident_bytes((**guard)->child->pid());
    }
  }
  return status;
}

SharedProcessHandle ProcessRuntimeProvider::find_module(const ModuleId& id) const {
  auto entry = modules_.get(id);
  return entry ? *entry : nullptr;
}

// Finds or creates the lock for an id inside one modify call, so two first callers get the same
// lock and not one each. Loads and unloads of the same id then queue up, while different ids
// proceed side by side. The shared pointer keeps the lock alive for whoever holds it.
std::shared_ptr<ProcessRuntimeProvider::IdLock> ProcessRuntimeProvider::id_lock(const ModuleId& id) {
  return id_locks_.modify(id, [&](auto& map) {
    auto& slot = map[id];
    if (!slot) slot = std::make_shared<IdLock>(0);
    return slot;
  });
}

namespace {

// Collects the paths of the assets, not the names the manifest lists them under. A manifest
// without an assets section gives an empty set.
std::unordered_set<std::string> declared_assets(const tarn::TarnManifest& manifest) {
  std::unordered_set<std::string> out;
  if (manifest.assets) {
    for (const auto& [name, spec] : *manifest.assets) out.insert(spec.path);
  }
  return out;
}

// The value of one configuration entry as the module reads it.
std::optional<std::string> config_text(const nlohmann::ordered_json& value) {
  // Null means the entry is not sent at all. Strings go out without JSON quotes and everything
  // else as JSON text, so the string "8080" and the number 8080 both reach the module as 8080, and
  // a list becomes [1,2].
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Kills the child's group unless the load completed: also when the load is abandoned
// (its task aborted) while it waits, where no awaited clean-up can run. The child's
// reaper collects the exit.
class KillUnlessLoaded {
 public:
  // Keeps its own copy of the child, because discard_failed_load takes the child out of the module
  // handle while this guard is still in scope.
  explicit KillUnlessLoaded(const ChildProcess& child) : child_(child) {}
  KillUnlessLoaded(const KillUnlessLoaded&) = delete;
  KillUnlessLoaded& operator=(const KillUnlessLoaded&) = delete;
  // Runs when the coroutine frame is destroyed, so it can only send a signal and not wait for the
  // exit. The result is ignored because on the ordinary failure paths the group has already been
  // killed and collected.
  ~KillUnlessLoaded() {
    if (armed_) (void)child_.signal_group(SIGKILL);
  }
  void disarm() { armed_ = false; }

 private:
  ChildProcess child_;
  bool armed_ = true;
};

// Puts the task handle behind a shared pointer, the form in which the task tables keep it and
// through which abort is called later.
template <class Body>
std::shared_ptr<TaskHandle> start_task(const asio::any_io_executor& executor, std::string name, Body body) {
  return std::make_shared<TaskHandle>(spawn_task(executor, std::move(name), std::move(body)));
}

}  // namespace

// Builds the init payload: three module.* entries first, then the resolved configuration in key
// order. For example, {"port": 8080, "host": "a", "tag": null} adds host=a and port=8080 after
// them and leaves tag out. A manifest that declares no configuration skips the resolver, so its
// module gets the three entries alone.
awaitable<Result<Bytes>> ProcessRuntimeProvider::init_context_for(const ModuleId& id,
                                                                  const tarn::TarnManifest& manifest) {
  nlohmann::ordered_json resolved = nlohmann::ordered_json::object();
  if (!manifest.config.empty()) {
    config::RuntimeConfigResolver resolver;
    {
      // The settings are copied in a scope of their own so that the mutex is released before the
      // co_await below. A std::mutex must be unlocked by the thread that locked it, and a
      // coroutine may resume on another one.
      std::lock_guard lock(settings_mutex_);
      resolver.node_id = node_id_.value_or("default");
      resolver.cli_overrides = config_overrides_;
    }
    resolver.registry = runtime::registry_config_source(registry_);
    resolver.kv_store = kv_store_;
    auto got = co_await config::resolve_config(std::move(resolver), id);
    if (!got) {
      co_return fail(CoreError::init(fmt::format(
          "Config resolution failed for {}: {}. Ensure required config fields are provided via environment "
          "variables (KYR_MODULE_<MODULE>_<KEY>) or deployment config.",
          id.to_string(), got.error().to_string())));
    }
    resolved = std::move(*got);
  }
  std::vector<std::pair<std::string, std::string>> entries{
      {"module.name", id.name}, {"module.version", id.version}, {"module.instance", id.instance}};
  std::vector<std::string> keys;
  for (auto it = resolved.begin(); it != resolved.end(); ++it) keys.push_back(it.key());
  // The JSON object keeps insertion order; sorting makes the order of entries depend on the keys
  // alone and not on which source supplied them first.
  std::ranges::sort(keys);
  for (const auto& key : keys) {
    if (auto text = config_text(resolved[key])) entries.emplace_back(key, std::move(*text));
  }
  co_return encode_init_config(entries);
}

// Loads with empty extras: assets are then looked up beside the artefact, and the spawn request
// says that the bundle was not extracted.
awaitable<Result<std::unique_ptr<runtime::ModuleHandle>>> ProcessRuntimeProvider::load_module(
    ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest) {
  LoadExtras none;
  co_return co_await load_replacing(std::move(id), std::move(artefact), std::move(manifest), std::move(none));
}

awaitable<Result<std::unique_ptr<runtime::ModuleHandle>>> ProcessRuntimeProvider::load_module_record(
    runtime::ModuleLoadRecord record) {
  // Taken before the id is moved out of the record further down. The check that follows runs
  // before any lock is taken or module replaced, so a refused record leaves a running module with
  // the same id as it was.
  const std::string shown = record.id.to_string();
  if (!record.development && !record.files) {
    co_return fail(CoreError::signature_invalid(fmt::format(
        "Module {} is neither a verified bundle nor marked as a development load; refusing to load it", shown)));
  }
  // Directory modules load only where signatures are not required: the operator chose
  // this, so it is no warning.
  if (record.development) {
    KYR_LOG_INFO(kProviderLogTarget, fmt::format("Loading module {} from a development directory without bundle "
                                                 "verification: {}",
                                                 shown, record.artefact.string()));
  }
  LoadExtras extras{std::move(record.root), std::move(record.files)};
  co_return co_await load_replacing(std::move(record.id), std::move(record.artefact), std::move(record.manifest),
                                    std::move(extras));
}

awaitable<Result<std::unique_ptr<runtime::ModuleHandle>>> ProcessRuntimeProvider::load_replacing(
    ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest,
    LoadExtras extras) {
  if (!manifest) co_return fail(CoreError::module_load(fmt::format("No manifest for module {}", id.to_string())));
  // Both locals live until the co_return has finished, so the id stays locked through the unload
  // of the old module and the whole load of the new one.
  auto lock = id_lock(id);
  auto held = co_await lock->lock();
  // A reload replaces the running module: the old child, its tasks and entries go first,
  // so nothing of it is left running beside the new one.
  if (modules_.contains(id)) {
    // Calls unload_locked and not unload_module, which would wait for ever on the id lock held
    // here. If the old module cannot be shut down, the load ends with that error and the old
    // entries stay. Once the unload has succeeded there is no way back: if the new load fails, the
    // id is left with no module.
    auto unloaded = co_await unload_locked(id);
    if (!unloaded) co_return fail(std::move(unloaded.error()));
  }
  co_return co_await load_locked(std::move(id), std::move(artefact), std::move(manifest), std::move(extras));
}

// The caller must hold the id lock and pass a manifest that is not null. The steps depend on their
// order: until the tables are filled a failure only has to kill the child, and from then on it has
// to go through discard_failed_load as well.
awaitable<Result<std::unique_ptr<runtime::ModuleHandle>>> ProcessRuntimeProvider::load_locked(
    ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest,
    LoadExtras extras) {
  const std::string shown = id.to_string();
  KYR_LOG_INFO(kProviderLogTarget, "Loading process module",
               {{"module_name", manifest->module.name},
                {"module_version", manifest->module.version},
                {"path", artefact.string()}});
  // For "/mods/a/main.py" the root is "/mods/a". A bare "main.py" has no parent, so the root stays
  // empty and, unless the extras name one, the spawn request gets no bundle directory.
  std::filesystem::path asset_root = artefact.parent_path();
  if (asset_root.empty() && !artefact.has_filename()) asset_root = artefact;
  // A record names the bundle or module directory, where declared assets are found.
  if (!extras.root.empty()) asset_root = extras.root;
  auto assets = declared_assets(*manifest);
  KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("Process module {} declares {} assets from manifest", shown, assets.size()));

  const std::string socket_path = new_ipc_socket_path(sandbox_settings_.owner);
  KYR_LOG_DEBUG(kProviderLogTarget, "Creating IPC listener", {{"module_id", shown}, {"socket_path", socket_path}});
  // The listener has to exist before the child is spawned, since the child is given this path and
  // may connect at once.
  auto listener = co_await create_ipc_listener(socket_path);
  if (!listener) co_return fail(std::move(listener.error()));

  InterpreterDetector detector;
  const ModuleCommand command = co_await choose_module_command(artefact, detector);
  auto scratch = module_scratch_dir(work_dir_, manifest->module.name);
  const bool sandboxed = manifest->sandbox.has_value();
  KYR_LOG_DEBUG(kProviderLogTarget, "Spawning module process",
                {{"module_id", shown},
                 {"executable", command.executable},
                 {"script_path", command.script_path.value_or("")},
                 {"scratch_dir", scratch ? scratch->string() : std::string()},
                 {"sandbox", sandboxed}});
  SpawnRequest request{command.executable, command.script_path, socket_path, id, scratch, manifest->sandbox,
                       std::nullopt};
  if (!asset_root.empty()) request.bundle_dir = asset_root;
  request.settings = sandbox_settings_;
  // Extracted files come along only when the load record carried them; a development or plain load
  // has none.
  request.bundle_extracted = extras.files != nullptr;
  auto spawned = co_await spawn_module_process(std::move(request));
  if (!spawned) co_return fail(std::move(spawned.error()));
  ChildProcess child = std::move(*spawned);
  KillUnlessLoaded kill_unless_loaded(child);
  KYR_LOG_INFO(kProviderLogTarget, "Module process spawned, waiting for IPC connection",
               {{"module_id", shown}, {"pid", child.pid()}, {"sandbox", sandboxed}});

  // From here on every failure kills the child's group: nothing outlives a failed load.
  auto accepted =
      co_await accept_ipc_connection(*listener, child.pid(), std::chrono::steady_clock::now() + kIpcConnectTimeout);
  // There are two ways to fail: an error from accepting, or success with no stream in it, which is
  // reported as a timeout. The order of the two tests matters, because the second one looks inside
  // the result.
  if (!accepted || !*accepted) {
    co_await child.kill_group_and_reap();
    if (!accepted) co_return fail(std::move(accepted.error()));
    co_return fail(CoreError::timeout("ipc_connection", kIpcConnectTimeout,
                                      fmt::format("Module {} did not connect to IPC socket", shown)));
  }
  KYR_LOG_INFO(kProviderLogTarget, "IPC connection established", {{"module_id", shown}, {"pid", child.pid()}});

  // The module's own store and bus: never the shared store or the host's bus itself.
  runtime::native::ModuleServiceInputs inputs;
  inputs.module_id = id;
  inputs.capabilities = tarn::collect_required_capabilities(*manifest);
  inputs.kv_store = kv_factory_.create(id);
  inputs.message_bus = message_bus::ScopedMessageBus::create(id, message_bus_);
  inputs.event_bus = event_bus_;
  inputs.bundle_dir = asset_root;
  inputs.declared_assets = std::move(assets);
  if (auto source = blob_store_source_) {
    inputs.blob_store_provider = [source](ModuleId m) { return source->blob_store_for(m); };
  }
  inputs.local_store_dir = local_store_dir_;
  inputs.local_store_key = local_store_key_;
  inputs.registry = registry_;
  inputs.watch_acl = watch_acl_;
  auto chosen = runtime::native::choose_module_services(std::move(inputs));
  if (!chosen) {
    co_await child.kill_group_and_reap();
    co_return fail(std::move(chosen.error()));
  }
  // The channel's two ends part here: the sender goes into the service context, the receiver to
  // the push task started further down.
  auto push_channel = services::kv_push_channel();
  chosen->watch_manager = std::make_shared<services::KvWatchManager>(executor_);
  chosen->kv_push = std::move(push_channel.first);
  // Grants are filed under the manifest's module name together with the full id. Whoever removes
  // them must use the same pair, as discard_failed_load and unload_locked do.
  if (!manifest->watch_grants.allowed.empty()) {
    watch_acl_->register_grants(manifest->module.name, id.to_string(), manifest->watch_grants.allowed);
  }
  // The context is const from here on, so the watch manager and the push sender had to be set
  // before this line.
  auto context = std::make_shared<const dispatch::ProcessServiceContext>(std::move(*chosen));

  auto module = std::make_shared<ProcessModuleHandle>(id, std::move(**accepted), child, std::move(context));
  module->timeouts = timeouts_;
  module->use_deadline_wheel(deadline_wheel());
  auto shared = std::make_shared<LockedProcessHandle>(module);

  // The inner lambda is not itself a coroutine: it moves its captures into push_kv_notifications
  // and returns that awaitable. It has to be mutable for this and can be called only once. The
  // relay and supervision bodies below are built the same way.
  auto push_body = [](ModuleId m, services::KvPushReceiver input, SharedProcessHandle h) {
    return [m = std::move(m), input = std::move(input), h = std::move(h)](CancellationToken) mutable -> awaitable<void> {
      return push_kv_notifications(std::move(m), std::move(input), std::move(h));
    };
  };
  kv_pushes_.insert(id, start_task(executor_, fmt::format("process kv push {}", shown),
                                   push_body(id, std::move(push_channel.second), shared)));
  // Records how this child was started: command, manifest, files, root and sandbox settings. The
  // supervision task is given the same table, so an entry has to be there before that task starts.
  ModuleLaunchRecord launch;
  launch.artifact_path = artefact.string();
  launch.manifest = manifest;
  launch.executable = command.executable;
  launch.script_path = command.script_path;
  launch.files = extras.files;
  launch.root = extras.root;
  launch.sandbox_settings = sandbox_settings_;
  launch_records_->insert(id, std::move(launch));
  modules_.insert(id, shared);
  supervisor_cells_.insert(id, module->supervisor);

  // From here on the module is visible in the tables, so each failure below goes through
  // discard_failed_load, which takes the entries out again besides ending the child.
  auto init_context = co_await init_context_for(id, *manifest);
  if (!init_context) {
    co_await discard_failed_load(id, shared, *manifest);
    co_return fail(std::move(init_context.error()));
  }
  // The result is declared outside the block so that the handle's guard is gone before the check.
  // discard_failed_load locks the same handle and would never get it if the guard were still held
  // here.
  Result<void> initialised;
  {
    auto guard = co_await shared->lock();
    initialised = co_await (*guard)->init(std::move(*init_context));
  }
  if (!initialised) {
    KYR_LOG_ERROR(kProviderLogTarget, "Module init failed during load_module, cleaning up",
                  {{"module_id", shown}, {"error", initialised.error().to_string()}});
    co_await discard_failed_load(id, shared, *manifest);
    co_return fail(std::move(initialised.error()));
  }

  // The bus handler is registered only after init has succeeded, so no bus message is relayed to a
  // module that is not initialised. The channel is bounded; the relay task drains it.
  auto handler_channel = bounded_channel<message_bus::HandlerEnvelope>(message_bus::kHandlerChannelCapacity);
  auto registered = co_await message_bus_->register_handler(id, std::move(handler_channel.first));
  if (!registered) {
    co_await discard_failed_load(id, shared, *manifest);
    co_return fail(CoreError::runtime(
        fmt::format("Failed to register MessageBus handler for {}: {}", shown, registered.error().to_string())));
  }
  auto relay_body = [](ModuleId m, message_bus::HandlerReceiver input, SharedProcessHandle h,
                       runtime::ServiceDeadlines deadlines) {
    return [m = std::move(m), input = std::move(input), h = std::move(h),
            deadlines = std::move(deadlines)](CancellationToken) mutable -> awaitable<void> {
      return relay_bus_messages(std::move(m), std::move(input), std::move(h), std::move(deadlines));
    };
  };
  relays_.insert(id, start_task(executor_, fmt::format("process relay {}", shown),
                                relay_body(id, std::move(handler_channel.second), shared,
                                           runtime::ServiceDeadlines(*manifest))));
  auto supervision_body = [](ModuleId m, std::optional<std::filesystem::path> dir, SharedProcessHandle h,
                             std::shared_ptr<LaunchRecords> records) {
    return [m = std::move(m), dir = std::move(dir), h = std::move(h),
            records = std::move(records)](CancellationToken) mutable -> awaitable<void> {
      return supervision_task(std::move(m), std::move(dir), std::move(h), std::move(records));
    };
  };
  // Supervision starts last. Before this point a dying child is a failed load, cleaned up by this
  // coroutine alone, with no supervisor acting on the same child.
  supervisors_.insert(id, start_task(executor_, fmt::format("process supervision {}", shown),
                                     supervision_body(id, work_dir_, shared, launch_records_)));
  // Nothing can fail or suspend between the handler's registration and this line, so the guard is
  // lifted exactly when the tables and tasks have taken charge of the child. The count goes up
  // only now, which is why discard_failed_load never lowers it.
  kill_unless_loaded.disarm();
  change_loaded(+1);
  KYR_LOG_INFO(kProviderLogTarget, "Module loaded successfully with supervision and restart support enabled",
               {{"module_id", shown}, {"pid", child.pid()}});
  co_return std::unique_ptr<runtime::ModuleHandle>(std::make_unique<ProcessModuleHandleAdapter>(id, shared));
}

// Undoes a load that failed after the tables were filled. The caller must not hold the handle's
// lock, which is taken here. Relay and supervision need no clean-up, as they start only after the
// last step that can fail.
awaitable<void> ProcessRuntimeProvider::discard_failed_load(const ModuleId& id, const SharedProcessHandle& handle,
                                                            const tarn::TarnManifest& manifest) {
  if (auto push = kv_pushes_.remove(id)) (*push)->abort();
  (void)modules_.remove(id);
  (void)supervisor_cells_.remove(id);
  (void)launch_records_->remove(id);
  if (!manifest.watch_grants.allowed.empty()) watch_acl_->unregister_grants(manifest.module.name, id.to_string());
  auto guard = co_await handle->lock();
  ProcessModuleHandle& module = **guard;
  {
    // The stream has a lock of its own, apart from the handle's, and is closed before the child is
    // killed. The block releases that lock before the wait for the child's exit.
    auto stream = co_await module.ipc_stream->lock();
    stream->reset();
  }
  // The exchange empties the handle's child first, so anyone who still holds the handle sees no
  // child instead of the pid of a dead one.
  if (auto child = std::exchange(module.child, std::nullopt)) co_await child->kill_group_and_reap();
}

awaitable<Result<void>> ProcessRuntimeProvider::unload_module(const ModuleId& id) {
  // Waits for a load or unload of the same id that is under way, and so never sees a module that
  // is only half set up.
  auto lock = id_lock(id);
  auto held = co_await lock->lock();
  co_return co_await unload_locked(id);
}

// The caller must hold the id lock. The module is shut down first; if that fails, this returns
// with tables, tasks and count unchanged, and the unload can be tried again.
awaitable<Result<void>> ProcessRuntimeProvider::unload_locked(const ModuleId& id) {
  const std::string shown = id.to_string();
  KYR_LOG_INFO(kProviderLogTarget, "Unloading process module", {{"module_id", shown}});
  auto entry = modules_.get(id);
  if (!entry) {
    KYR_LOG_WARN(kProviderLogTarget, "Module not found in registry", {{"module_id", shown}});
    co_return fail(CoreError::runtime(fmt::format("Module not found: {}", shown)));
  }
  // Once the table entry is removed below, this local still keeps the handle alive to the end of
  // the unload.
  SharedProcessHandle handle = std::move(*entry);
  Result<void> stopped;
  {
    auto guard = co_await handle->lock();
    stopped = co_await (*guard)->shutdown();
  }
  if (!stopped) co_return stopped;
  if (auto relay = relays_.remove(id)) {
    (*relay)->abort();
    KYR_LOG_DEBUG(kProviderLogTarget, "MessageBus handler relay task aborted", {{"module_id", shown}});
  }
  if (auto supervisor = supervisors_.remove(id)) {
    (*supervisor)->abort();
    KYR_LOG_DEBUG(kProviderLogTarget, "Supervision task aborted", {{"module_id", shown}});
  }
  // The push task would otherwise live on until the next change fails on the dead socket.
  if (auto push = kv_pushes_.remove(id)) (*push)->abort();
  (void)modules_.remove(id);
  (void)supervisor_cells_.remove(id);
  // Grants were registered under the manifest's module name, which need not equal the name in the
  // id. The id's name serves only when no launch record or manifest is found.
  std::string grant_owner = id.name;
  // Named outside the condition: g++ 12 mis-destroys if-initialised locals in coroutines.
  const auto record = launch_records_->remove(id);
  if (record && record->manifest) grant_owner = record->manifest->module.name;
  if (auto extraction = bundle_extractions_.remove(id)) {
    KYR_LOG_INFO(kProviderLogTarget, "Cleaned up bundle extraction for module (temp dir will be deleted)",
                 {{"module_id", shown}, {"temp_dir", extraction->directory.string()}});
  }
  // Called for every module, also for one whose manifest granted nothing; the load registers
  // grants only when there are some.
  watch_acl_->unregister_grants(grant_owner, shown);
  runtime::remove_module_health_of(id);
  runtime::remove_module_metrics(id);
  (void)co_await unsubscribe_module(event_bus_, id);
  // The result is dropped on purpose: the module has already stopped, so a failed endpoint
  // clean-up does not turn the unload into a failure.
  if (message_bus_) (void)co_await message_bus_->cleanup_module_endpoints(id);
  change_loaded(-1);
  KYR_LOG_INFO(kProviderLogTarget, "Module unloaded successfully", {{"module_id", shown}});
  co_return Result<void>{};
}

awaitable<Result<void>> ProcessRuntimeProvider::on_ready_module(const ModuleId& id) {
  const std::string shown = id.to_string();
  KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("ProcessRuntime: Invoking on_ready() on module: {}", shown));
  auto entry = modules_.get(id);
  if (!entry) co_return fail(CoreError::runtime(fmt::format("Module not found for on_ready: {}", shown)));
  // Takes the handle's lock but not the id lock, so this waits for a call in progress, though not
  // for a whole load. The entry fetched above keeps the handle alive if the module is unloaded
  // meanwhile.
  auto guard = co_await (*entry)->lock();
  KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("Calling on_ready() for module: {}", shown));
  auto result = co_await (*guard)->on_ready(Bytes{});
  if (result) KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("Module {} on_ready completed successfully", shown));
  co_return result;
}

awaitable<Result<void>> ProcessRuntimeProvider::on_ready_all(Bytes payload) {
  KYR_LOG_INFO(kProviderLogTarget, "Invoking on_ready() on all Process modules");
  std::vector<std::string> failures;
  // Goes through a snapshot of the ids, one module after the other. One that was unloaded since is
  // skipped and does not count as a failure.
  for (const auto& id : modules_.keys()) {
    auto entry = modules_.get(id);
    if (!entry) continue;
    auto guard = co_await (*entry)->lock();
    // Each module gets its own copy of the payload, as the next ones still need it.
    auto result = co_await (*guard)->on_ready(Bytes(payload));
    if (result) {
      KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("Module {} on_ready completed successfully", id.to_string()));
      continue;
    }
    auto text = fmt::format("Module {} on_ready failed: {}", id.to_string(), result.error().to_string());
    KYR_LOG_ERROR(kProviderLogTarget, text);
    // A failure does not stop the round. If the second of three modules fails, the third is still
    // called, and the caller gets one error that joins all the texts with "; ".
    failures.push_back(std::move(text));
  }
  if (!failures.empty()) {
    co_return fail(CoreError::runtime(fmt::format("Process on_ready failures: {}", fmt::join(failures, "; "))));
  }
  KYR_LOG_INFO(kProviderLogTarget, "All Process modules on_ready completed successfully");
  co_return Result<void>{};
}

// Unloads the modules one by one and answers success even if some of them failed; those failures
// show up only in the log.
awaitable<Result<void>> ProcessRuntimeProvider::shutdown() {
  KYR_LOG_INFO(kProviderLogTarget, "Shutting down ProcessRuntimeProvider");
  const auto ids = modules_.keys();
  KYR_LOG_INFO(kProviderLogTarget, "Shutting down all modules", {{"module_count", ids.size()}});
  for (const auto& id : ids) {
    auto result = co_await unload_module(id);
    if (result) {
      KYR_LOG_DEBUG(kProviderLogTarget, "Module shut down successfully", {{"module_id", id.to_string()}});
    } else {
      KYR_LOG_WARN(kProviderLogTarget, "Failed to shutdown module",
                   {{"module_id", id.to_string()}, {"error", result.error().to_string()}});
    }
  }
  // A failed unload returns before it removes its supervisor, so such tasks are still in the
  // table. They are aborted here, before the module table is emptied.
  for (auto& entry : supervisors_.drain()) {
    entry.second->abort();
    KYR_LOG_DEBUG(kProviderLogTarget, "Supervision task aborted during shutdown",
                  {{"module_id", entry.first.to_string()}});
  }
  (void)modules_.drain();
  KYR_LOG_INFO(kProviderLogTarget, "ProcessRuntimeProvider shutdown complete");
  co_return Result<void>{};
}

}  // namespace kyr::core::process
