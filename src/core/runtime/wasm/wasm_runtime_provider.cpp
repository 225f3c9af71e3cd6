/*
 * Loads WebAssembly modules, keeps one current handle per module id and feeds each module the
 * messages that reach it over the message bus. The load methods take a lock for the id and meet in
 * load_locked, which reads the file, compiles it or takes it from the cache, builds the handle,
 * registers a bus handler and spawns a relay on the module's engine thread. Unloading, under the
 * same id lock, removes the entry, stops the relay and only then shuts the guest down. Relay,
 * on_ready and shutdown calls take a second lock, that of the handle; where both are held, the id
 * lock comes first.
 */
#include "core/runtime/module_metric_registry.hpp"
#include "core/runtime/wasm/wasm_runtime_provider.hpp"

#include "core/event_bus/module_subscriptions.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "core/async/blocking_pool.hpp"
#include "core/common/files.hpp"
#include "core/formats/debug_format.hpp"
#include "core/log/log.hpp"
#include "core/message_bus/scoped_message_bus.hpp"
#include "core/runtime/module_health_table.hpp"
#include "core/runtime/module_reply.hpp"
#include "core/runtime/wasm/host_functions.hpp"
#include "core/tarn/capability_namespace.hpp"
#include "core/formats/uuid.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/services/in_memory_kv_store.hpp"

namespace kyr::core::runtime::wasm {

// Used by create() when the caller brings no services. Of the four set here, only the log service
// reaches a loaded module as it stands: load_locked and module_services() put a store, a scoped
// bus and an asset service for the module's own id in place of the others.
boost::asio::awaitable<std::shared_ptr<WasmHostServices>> default_wasm_host_services() {
  auto registry = std::make_shared<registry::InMemoryRegistry>();
  auto bus = co_await message_bus::AsyncMessageBus::with_config(std::move(registry), message_bus::MessageBusConfig{});
  ModuleId owner{std::string(kDefaultServicesModuleName), std::string(kDefaultServicesModuleVersion),
                 Uuid::new_v4().to_string()};
  auto assets = std::make_shared<services::AssetService>(std::move(owner), std::filesystem::path(kDefaultAssetRoot),
                                                         std::unordered_set<std::string>{});
  co_return std::make_shared<WasmHostServices>(WasmHostServices{
      .message_bus = std::move(bus),
      .kv_store = services::InMemoryKvStore::create(),
      .log_service = std::make_shared<services::DefaultLogService>(),
      .asset_resolver = std::move(assets),
  });
}

WasmRuntimeProvider::WasmRuntimeProvider(WasmSecurityConfig config, std::shared_ptr<WasmEngine> engine,
                                         std::shared_ptr<WasmHostServices> services,
                                         std::shared_ptr<message_bus::MessageBus> message_bus,
                                         std::shared_ptr<EventBusService> event_bus,
                                         services::ScopedKvFactory kv_factory, boost::asio::any_io_executor executor)
    : config_(std::move(config)),
      engine_(std::move(engine)),
      executor_(std::move(executor)),
      services_(std::move(services)),
      message_bus_(std::move(message_bus)),
      event_bus_(std::move(event_bus)),
      kv_factory_(std::move(kv_factory)) {}

// Only a failing engine makes this fail. When no bus is given and the services' bus does not cast
// to a host bus, the provider is still created with a null bus, and load_locked then refuses each
// load before it builds a handle.
boost::asio::awaitable<Result<std::shared_ptr<WasmRuntimeProvider>>> WasmRuntimeProvider::create(
    WasmSecurityConfig config, std::shared_ptr<WasmHostServices> services,
    std::shared_ptr<message_bus::MessageBus> message_bus, std::shared_ptr<EventBusService> event_bus,
    services::ScopedKvFactory kv_factory) {
  auto engine = WasmEngine::create(config);
  if (!engine) co_return fail(engine.error());
  if (!services) services = co_await default_wasm_host_services();
  // The services' bus is the module-facing one; handlers go on it when it is also a
  // host bus (every bus this host builds is both).
  if (!message_bus) message_bus = std::dynamic_pointer_cast<message_bus::MessageBus>(services->message_bus);
  // The executor that create() itself runs on becomes the host side of the provider: load_locked
  // hands it to each handle for the guests' service calls, and each relay moves back to it before
  // it ends.
  auto executor = co_await boost::asio::this_coro::executor;
  co_return std::make_shared<WasmRuntimeProvider>(std::move(config), std::move(*engine), std::move(services),
                                                  std::move(message_bus), std::move(event_bus), std::move(kv_factory),
                                                  std::move(executor));
}

// The copy is shallow: it has pointers of its own to shared services. So load_locked can swap in
// the module's bus and assets afterwards without changing services_ or what other modules see.
std::shared_ptr<WasmHostServices> WasmRuntimeProvider::module_services(const ModuleId& id) const {
  auto own = std::make_shared<WasmHostServices>(*services_);
  own->kv_store = kv_factory_.create(id);
  return own;
}

RuntimeStats WasmRuntimeProvider::stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

std::shared_ptr<LockedWasmModuleHandle> WasmRuntimeProvider::find_module(const ModuleId& id) const {
  auto entry = modules_.get(id);
  return entry ? *entry : nullptr;
}

// Goes through status_handles_, which holds the bare handle, and not through modules_, whose entry
// has to be locked. A status query therefore does not wait for a guest call that is holding the
// handle lock. An unknown id gives nullopt.
std::optional<ModuleRuntimeStatus> WasmRuntimeProvider::module_status(const ModuleId& id) const {
  auto entry = status_handles_.get(id);
  if (!entry) return std::nullopt;
  ModuleRuntimeStatus status;
  status.state = (*entry)->lifecycle()->state();
  status.memory_bytes = (*entry)->usage().memory_used_bytes;
  return status;
}

void WasmRuntimeProvider::set_bundle_extractor(WasmBundleExtractor extractor) {
  std::lock_guard lock(extractor_mutex_);
  bundle_extractor_ = std::move(extractor);
}

// Finding and creating the slot happen in one modify() call, so that two first callers for an id
// end up with the same lock. Unloading leaves the slot in place: if it went, a caller still
// waiting on the old lock and a newcomer with a fresh one could work on the same id at once.
std::shared_ptr<WasmRuntimeProvider::IdLock> WasmRuntimeProvider::id_lock(const ModuleId& id) {
  return id_locks_.modify(id, [&](auto& map) {
    auto& slot = map[id];
    if (!slot) slot = std::make_shared<IdLock>(0);
    return slot;
  });
}

namespace {

using boost::asio::awaitable;

// The value a load hands its caller: the same module as the provider's entry (lifecycle,
// instances, services), reached without the provider's handle lock, like any holder of
// the module's handle.
class SharedWasmModuleHandle final : public ModuleHandle {
 public:
  explicit SharedWasmModuleHandle(std::shared_ptr<WasmModuleHandle> inner) : inner_(std::move(inner)) {}
  [[nodiscard]] const ModuleId& module_id() const override { return inner_->module_id(); }
  [[nodiscard]] RuntimeTarget runtime_type() const override { return RuntimeTarget::Wasm; }
  awaitable<Result<void>> init(Bytes payload) override { return inner_->init(std::move(payload)); }
  awaitable<Result<void>> on_ready(Bytes payload) override { return inner_->on_ready(std::move(payload)); }
  awaitable<Result<Bytes>> handle(Bytes message) override { return inner_->handle(std::move(message)); }
  awaitable<Result<void>> shutdown() override { return inner_->shutdown(); }
  [[nodiscard]] nlohmann::json module_info() const override { return inner_->module_info(); }
  awaitable<Result<bool>> health_check() override { return inner_->health_check(); }

 private:
  // Shared with the provider's tables, so the module handle outlives an unload for as long as the
  // caller keeps this object.
  std::shared_ptr<WasmModuleHandle> inner_;
};

// Feeds the module its messages one at a time, under its handle lock, and answers each
// on the delivery's own reply channel. Runs on the module's engine thread, where its
// guest calls run without a hand-over; it ends on `host`, so that what it holds (the
// module, the bus's receiver) is released there, never on an engine thread.
awaitable<void> relay_bus_messages(ModuleId module_id, message_bus::HandlerReceiver input,
                                   std::shared_ptr<LockedWasmModuleHandle> handle, boost::asio::any_io_executor host) {
  const std::string shown = module_id.to_string();
  std::exception_ptr failure;
  try {
    // Lives outside the loop because the envelope below is a reference into it. It is emptied
    // after each message, so that payload and reply channel are not held while the relay waits for
    // the next one.
    std::optional<message_bus::HandlerEnvelope> next;
    for (;;) {
      auto got = co_await input.recv_into(next);
      if (!got) break;
      {
        message_bus::HandlerEnvelope& envelope = *next;
        // Taken per message and released at the end of this block, before the next receive. This
        // is what lets on_ready or another holder of the handle lock in between two messages.
        auto guard = co_await handle->lock();
        auto& module = *guard;
        // handle() takes topic and sender from this slot, so both calls have to sit under one hold
        // of the lock; otherwise another message fed under the lock could pick up the wrong
        // sender. The topic is copied here because the reply still needs it further down.
        module->set_pending_message(envelope.message.topic, envelope.sender.to_string());
        // A message without a payload reaches the guest as empty bytes, not as an error.
        Bytes payload;
        if (envelope.message.payload) payload = *envelope.message.payload;
        auto result = co_await module->handle(std::move(payload));
        // A failed message does not end the relay. The error is logged and also travels in the
        // reply, since module_reply is given the whole result, and the loop goes on with the next
        // message.
        if (!result) {
          KYR_LOG_WARN(kProviderLogTarget, "WASM module failed to handle inbound message",
                       {{"module_id", shown}, {"error", result.error().to_string()}});
        }
        auto response = runtime::module_reply(std::move(envelope.message.topic), std::move(result));
        // Never waits: every reply channel has room for its one response. A requester
        // that gave up leaves nobody to answer.
        (void)envelope.reply.try_send(std::move(response));
      }
      next.reset();
      // A queued message is taken without waiting: let the thread's other work (other
      // modules' messages, instance builds and releases) have its turn first. With none
      // queued the receive waits anyway, and the hand-over is not paid twice.
      if (input.size() > 0) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      }
    }
    KYR_LOG_DEBUG(kProviderLogTarget, "WASM MessageBus handler relay loop exited", {{"module_id", shown}});
  } catch (...) {
    // Kept for later because a coroutine cannot await inside a catch handler, and the move to the
    // host executor has to happen on this path too. It is rethrown after the move, so the task
    // still ends with its original failure.
    failure = std::current_exception();
  }
  // An aborted coroutine would throw at its next await instead of moving.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await boost::asio::post(boost::asio::bind_executor(host, boost::asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
}

// A relay runs on an engine thread: its end is awaited, so that it releases what it
// holds while the host's run time still runs.
awaitable<void> stop_relay(TaskHandle& relay) {
  // The abort only asks the coroutine to stop; the join is what waits until it has moved to the
  // host executor and ended. How it ended is of no interest here, so the result is dropped.
  relay.abort();
  (void)co_await relay.join();
}

// Above what the engine compiles at all.
constexpr std::uint64_t kMostArtefactBytes = 1ULL << 30;

// Runs the read on the blocking pool, so the caller's executor is free meanwhile. Two layers of
// result come back: the outer one tells whether the pool job itself ran through, the inner one
// whether the file could be read. The path is taken by value because it has to survive the
// suspension.
awaitable<Result<Bytes>> read_artefact(std::filesystem::path path) {
  auto read = [](std::filesystem::path p) -> Result<Bytes> {
    // Only a regular file: a directory fails, and a pipe would hold the pool's thread.
    std::error_code ec;
    const auto status = std::filesystem::status(p, ec);
    if (ec) return fail(CoreError::runtime(fmt::format("Failed to read WASM file: {}", ec.message())));
    if (!std::filesystem::is_regular_file(status)) {
      // The code is chosen only for its message text: a directory reports the one for EISDIR, and
      // whatever else is not a regular file, such as a pipe, the one for EINVAL.
      const int err = std::filesystem::is_directory(status) ? EISDIR : EINVAL;
      return fail(CoreError::runtime(fmt::format("Failed to read WASM file: {}", std::generic_category().message(err))));
    }
    // One sized read: a stream read byte by byte took ten times as long for a large guest,
    // most of a load that the compile cache answers. Opened without blocking, and
    // refused unless still a regular file, should the name have changed since.
    auto bytes = read_file_bounded<Bytes>(p, kMostArtefactBytes, FollowLinks::Yes);
    if (!bytes) {
      if (bytes.error().kind() == FileError::Kind::TooLarge) {
        return fail(CoreError::runtime(fmt::format("Failed to read WASM file: larger than {} bytes", kMostArtefactBytes)));
      }
      // A read can fail without a system error code; the text for EIO then stands in, so that the
      // message does not end in the wording for success.
      const auto code = bytes.error().code();
      return fail(CoreError::runtime(fmt::format("Failed to read WASM file: {}",
                                                 code ? code.message() : std::generic_category().message(EIO))));
    }
    return std::move(*bytes);
  };
  auto joined = co_await run_blocking(shared_blocking_pool(), read, std::move(path));
  if (!joined) co_return fail(CoreError::runtime(fmt::format("Failed to read WASM file: {}", joined.error().to_string())));
  co_return std::move(*joined);
}

// The set holds the declared paths, not the names they are declared under, so two names for one
// path give a single entry. No manifest, or one without an assets section, gives an empty set.
std::unordered_set<std::string> declared_assets(const tarn::TarnManifest* manifest) {
  std::unordered_set<std::string> out;
  if (manifest && manifest->assets) {
    for (const auto& [name, spec] : *manifest->assets) out.insert(spec.path);
  }
  return out;
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> WasmRuntimeProvider::load_module(
    ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest) {
  auto lock = id_lock(id);
  // Has to stay alive until load_locked has finished, which is why the load is awaited here and
  // its awaitable is not simply passed on. The nullopt below means that no WASI settings are
  // applied and the provider's own config is used.
  auto held = co_await lock->lock();
  co_return co_await load_locked(std::move(id), std::move(artefact), std::move(manifest), std::nullopt, config_,
                                 nullptr);
}

boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> WasmRuntimeProvider::load_module_with_limits(
    ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest, WasiConfig wasi,
    WasmSecurityConfig config) {
  auto lock = id_lock(id);
  auto held = co_await lock->lock();
  co_return co_await load_locked(std::move(id), std::move(artefact), std::move(manifest), std::move(wasi),
                                 std::move(config), nullptr);
}

// The caller must hold the id lock; bundle loading relies on this, as it already holds the lock
// while it extracts. The steps that can fail come before the tables are touched, so a refused load
// leaves an earlier module of the same id in them. Loading an id a second time replaces its
// entries and leaves loaded_modules as it was: two loads of one id count as 1.
boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> WasmRuntimeProvider::load_locked(
    ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest,
    std::optional<WasiConfig> wasi, WasmSecurityConfig config, std::shared_ptr<void> files_guard) {
  const std::string shown = id.to_string();
  const bool per_module = wasi.has_value();

  // The cache is keyed by content, so the file is read every time.
  auto bytes = co_await read_artefact(artefact);
  if (!bytes) co_return fail(std::move(bytes.error()));
  // Must come before the compile job, which moves the bytes away. The config goes into the key as
  // well because its memory maximum is an input of the compilation.
  const auto key = CompiledModuleCache::key_for(*bytes, config);
  auto compiled = module_cache_.get(key);
  // The id lock does not cover the cache: two ids that load the same bytes at the same time can
  // both miss and both compile.
  if (!compiled) {
    auto compile = [](std::shared_ptr<WasmEngine> engine, Bytes code, std::uint64_t max_memory_bytes) {
      return engine->compile(code, max_memory_bytes);
    };
    auto joined =
        co_await run_blocking(shared_blocking_pool(), compile, engine_, std::move(*bytes), config.max_memory_bytes);
    if (!joined) {
      co_return fail(CoreError::runtime(fmt::format("Failed to compile WASM module: {}", joined.error().to_string())));
    }
    if (!*joined) co_return fail(std::move(joined->error()));
    compiled = std::move(**joined);
    module_cache_.insert(key, compiled);
    KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("Compiled and cached WASM module: {}", debug_quote(artefact.string())));
  }
  // After a cache hit the whole file is still in memory here, and the rest of the load suspends
  // several times without needing it. After a compile the bytes have already been moved out.
  bytes->clear();
  bytes->shrink_to_fit();

  if (!message_bus_) {
    co_return fail(CoreError::runtime(
        fmt::format("Failed to register MessageBus handler for WASM module {}: no message bus", shown)));
  }
  auto scoped_bus = message_bus::ScopedMessageBus::create(id, message_bus_);
  std::filesystem::path base = artefact.parent_path();
  if (base.empty()) base = artefact;
  auto assets = declared_assets(manifest.get());
  KYR_LOG_DEBUG(kProviderLogTarget,
                fmt::format("WASM module {} declares {} assets from manifest", shown, assets.size()));
  auto module_services = this->module_services(id);
  module_services->message_bus = std::move(scoped_bus);
  module_services->asset_resolver = std::make_shared<services::AssetService>(id, base, std::move(assets));

  auto created = WasmModuleHandle::create(id, std::move(compiled), engine_, std::move(config), manifest,
                                          std::move(module_services));
  if (!created) co_return fail(std::move(created.error()));
  std::shared_ptr<WasmModuleHandle> handle = std::move(*created);
  // WASI settings, event bus and host context apply to instances created afterwards, so they are
  // set before the handler is registered and the relay starts, which is the first point where a
  // message could cause an instance to be built.
  if (wasi) handle->set_wasi_config(std::move(*wasi));
  if (event_bus_) handle->set_event_bus(event_bus_);
  // Stays null without a manifest, which the handle can tell apart from a manifest that declares
  // no capabilities: that one gives an empty list.
  std::shared_ptr<const std::vector<std::string>> declared;
  if (manifest) declared = std::make_shared<const std::vector<std::string>>(tarn::collect_required_capabilities(*manifest));
  handle->set_host_context(executor_, std::move(declared));
  if (files_guard) handle->set_files_guard(std::move(files_guard));

  // Registered before the module is entered anywhere: a refused registration leaves
  // no entry behind.
  auto [sender, receiver] = bounded_channel<message_bus::HandlerEnvelope>(message_bus::kHandlerChannelCapacity);
  auto registered = co_await message_bus_->register_handler(id, std::move(sender));
  if (!registered) {
    co_return fail(CoreError::runtime(fmt::format("Failed to register MessageBus handler for WASM module {}: {}", shown,
                                                  registered.error().to_string())));
  }

  auto locked = std::make_shared<LockedWasmModuleHandle>(handle);
  auto relay_body = [](ModuleId module_id, message_bus::HandlerReceiver input,
                       std::shared_ptr<LockedWasmModuleHandle> module, boost::asio::any_io_executor host) {
    // This lambda is not a coroutine itself. It moves its captures into the parameters of
    // relay_bus_messages, whose frame then owns them, so the relay does not depend on how long the
    // closure lives. As the captures are moved out, it can be called only once.
    return [module_id = std::move(module_id), input = std::move(input), module = std::move(module),
            host = std::move(host)](CancellationToken) mutable -> awaitable<void> {
      return relay_bus_messages(std::move(module_id), std::move(input), std::move(module), std::move(host));
    };
  };
  auto relay = std::make_shared<TaskHandle>(spawn_task(handle->home_thread().executor(), fmt::format("wasm relay {}", shown),
                                                       relay_body(id, std::move(receiver), locked, executor_)));
  // A replaced relay drains what the old handler queued, then ends by itself; shutdown
  // stops it if it has not.
  if (auto old = relay_tasks_.insert(id, std::move(relay))) {
    // The replaced relay is not aborted, so messages already queued for the old handle are still
    // answered. It is kept here only so that shutdown() can find it, and sweeping out the finished
    // ones at each replacement stops the list from growing with every reload.
    std::lock_guard lock(retired_mutex_);
    std::erase_if(retired_relays_, [](const auto& r) { return r->is_finished(); });
    retired_relays_.push_back(std::move(*old));
  }
  KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("Registered MessageBus handler relay for WASM module {}", shown));
  // insert() hands back the entry it replaced, so a value here means that the id was already
  // loaded and is already counted.
  const bool reload = modules_.insert(id, locked).has_value();
  status_handles_.insert(id, handle);
  if (!reload) {
    std::lock_guard lock(stats_mutex_);
    ++stats_.loaded_modules;
  }
  if (per_module) {
    KYR_LOG_INFO(kProviderLogTarget, fmt::format("Loaded WASM module {} with per-module limits", shown));
  } else {
    KYR_LOG_INFO(kProviderLogTarget, fmt::format("Loaded WASM module: {}", shown));
  }
  co_return std::unique_ptr<ModuleHandle>(std::make_unique<SharedWasmModuleHandle>(std::move(handle)));
}

boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> WasmRuntimeProvider::load_module_record(
    ModuleLoadRecord record) {
  auto lock = id_lock(record.id);
  auto held = co_await lock->lock();
  co_return co_await load_locked(std::move(record.id), std::move(record.artefact), std::move(record.manifest),
                                 std::nullopt, config_, std::move(record.files));
}

boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> WasmRuntimeProvider::load_module_from_bundle(
    ModuleId id, std::filesystem::path bundle) {
  const std::string shown = id.to_string();
  KYR_LOG_INFO(kProviderLogTarget, fmt::format("Loading WASM module {} from bundle: {}", shown, bundle.string()));
  WasmBundleExtractor extractor;
  {
    // Copied out so that the mutex is free before the first await: the extraction below can
    // suspend, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(extractor_mutex_);
    extractor = bundle_extractor_;
  }
  if (!extractor) {
    co_return fail(CoreError::runtime("WASM bundle error: no bundle extractor configured"));
  }
  auto lock = id_lock(id);
  auto held = co_await lock->lock();
  auto extracted = co_await extractor(bundle);
  if (!extracted) co_return fail(CoreError::runtime(fmt::format("WASM bundle error: {}", extracted.error())));
  KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("Bundle extracted to: {}", extracted->directory.string()));
  // The bundle's limits are laid over a copy of the provider's config, so they hold for this load
  // only.
  auto config = apply_wasm_bundle_limits(config_, WasmBundleLimits{extracted->runtime.limits.memory_pages,
                                                                   extracted->runtime.limits.fuel_per_call});
  WasiConfig wasi = extracted->runtime.wasi;
  // Whatever base directory the bundle's runtime settings carried is replaced by the directory it
  // was just unpacked into.
  wasi.base_dir = extracted->directory;
  // The guard is passed as a copy: the handle keeps one reference and bundle_extractions_ gets the
  // other below, so the directory stays until both have let go.
  auto loaded = co_await load_locked(id, extracted->wasm_path, extracted->manifest, std::move(wasi), std::move(config),
                                     extracted->guard);
  if (!loaded) co_return loaded;  // the guard goes with `extracted`: the directory is deleted
  // An older bundle of this id is released here; its directory goes when the old
  // handle (an old relay draining its queue) lets go of it too.
  (void)bundle_extractions_.insert(id, BundleEntry{std::move(extracted->guard), extracted->directory});
  KYR_LOG_INFO(kProviderLogTarget, fmt::format("WASM module {} loaded successfully from bundle", shown));
  co_return loaded;
}

boost::asio::awaitable<Result<void>> WasmRuntimeProvider::unload_module(const ModuleId& id) {
  auto lock = id_lock(id);
  auto held = co_await lock->lock();
  co_return co_await unload_locked(id);
}

// The caller must hold the id lock. Taking the entry out of modules_ comes first and decides the
// outcome: a second unload of the same id finds nothing and fails, and lookups stop finding the
// module while its shutdown is still running.
boost::asio::awaitable<Result<void>> WasmRuntimeProvider::unload_locked(const ModuleId& id) {
  auto removed = modules_.remove(id);
  if (!removed) co_return fail(CoreError::runtime(fmt::format("Module not found: {}", id.to_string())));
  (void)status_handles_.remove(id);
  // Stopped before the handle lock is taken, so that no bus message enters the guest after its
  // shutdown. The relay's end is awaited, and with it the release of the handle lock it may be
  // holding.
  if (auto relay = relay_tasks_.remove(id)) co_await stop_relay(**relay);
  Result<void> stopped;
  {
    // Waits for an on_ready call that still holds the handle. The removed entry keeps the handle
    // alive meanwhile, although the tables no longer do.
    auto guard = co_await (*removed)->lock();
    stopped = co_await (*guard)->shutdown();
    // Awaited even when the guest's shutdown failed, because an instance may still be under
    // construction on the engine thread.
    co_await (*guard)->settled();
  }
  // The module is gone from the tables either way: a failed guest shutdown still
  // releases its directory, its health entry and its count.
  if (auto entry = bundle_extractions_.remove(id)) {
    KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("Removed bundle extraction for module {}, temp directory: {}",
                                                  id.to_string(), entry->directory.string()));
  }
  remove_module_health(wasm_health_component(id));
  remove_module_health_of(id);
  remove_module_metrics(id);
  {
    std::lock_guard lock(stats_mutex_);
    // The count is unsigned, so it is checked before the decrement: going below 0 would wrap round
    // to a huge number.
    if (stats_.loaded_modules > 0) --stats_.loaded_modules;
  }
  (void)co_await unsubscribe_module(event_bus_, id);
  if (message_bus_) (void)co_await message_bus_->cleanup_module_endpoints(id);
  // Reported only now, after the bus endpoints and subscriptions are gone too. The caller sees the
  // guest's error, yet the id is free to be loaded again.
  if (!stopped) co_return stopped;
  KYR_LOG_INFO(kProviderLogTarget, fmt::format("Unloaded WASM module: {}", id.to_string()));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> WasmRuntimeProvider::shutdown() {
  std::vector<std::string> failures;
  // Works on a snapshot of the ids, and each unload takes the lock of its id in turn. One failure
  // does not stop the others; a module that somebody else unloads after the snapshot turns up
  // among the failures as not found.
  for (const auto& id : modules_.keys()) {
    auto result = co_await unload_module(id);
    if (!result) {
      auto text = fmt::format("Error shutting down module {}: {}", id.to_string(), result.error().to_string());
      KYR_LOG_ERROR(kProviderLogTarget, text);
      failures.push_back(std::move(text));
    }
  }
  // The unloads above have already taken out the relays of the modules they found, so this deals
  // with what is left in the table. Replaced relays are in a list of their own and follow below.
  for (auto& [id, relay] : relay_tasks_.drain()) co_await stop_relay(*relay);
  std::vector<std::shared_ptr<TaskHandle>> retired;
  {
    std::lock_guard lock(retired_mutex_);
    // Swapped out under the mutex and awaited without it, since stopping a relay suspends.
    retired.swap(retired_relays_);
  }
  for (auto& relay : retired) co_await stop_relay(*relay);
  module_cache_.clear();
  modules_.drain();
  bundle_extractions_.drain();
  KYR_LOG_INFO(kProviderLogTarget, "WASM runtime provider shut down successfully");
  if (!failures.empty()) {
    co_return fail(CoreError::runtime(fmt::format("WASM shutdown failures: {}", fmt::join(failures, "; "))));
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> WasmRuntimeProvider::on_ready_all(Bytes payload) {
  KYR_LOG_INFO(kProviderLogTarget, "Invoking on_ready() on all WASM modules");
  std::vector<std::string> failures;
  for (const auto& id : modules_.keys()) {
    auto entry = modules_.get(id);
    // Only the ids were copied, not the handles, so a module unloaded since then is skipped and
    // not counted as a failure.
    if (!entry) continue;
    auto guard = co_await (*entry)->lock();
    // on_ready consumes its payload, so each module gets a copy. With three modules of which the
    // second fails, the third is still called, and the returned error names just the second.
    Bytes copy = payload;
    auto result = co_await (*guard)->on_ready(std::move(copy));
    if (result) {
      KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("Module {} on_ready completed successfully", id.to_string()));
      continue;
    }
    auto text = fmt::format("Module {} on_ready failed: {}", id.to_string(), result.error().to_string());
    KYR_LOG_ERROR(kProviderLogTarget, text);
    failures.push_back(std::move(text));
  }
  if (failures.empty()) {
    KYR_LOG_INFO(kProviderLogTarget, "All WASM modules on_ready completed successfully");
    co_return Result<void>{};
  }
  co_return fail(CoreError::runtime(fmt::format("WASM on_ready failures: {}", fmt::join(failures, "; "))));
}

boost::asio::awaitable<Result<void>> WasmRuntimeProvider::on_ready_module(const ModuleId& id) {
  KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("WasmRuntime: Invoking on_ready() on module: {}", id.to_string()));
  // The copied entry keeps the handle alive while a concurrent unload waits for its lock.
  auto entry = modules_.get(id);
  if (!entry) co_return fail(CoreError::runtime(fmt::format("Module not found for on_ready: {}", id.to_string())));
  auto guard = co_await (*entry)->lock();
  KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("Calling on_ready() for module: {}", id.to_string()));
  // A single module is told it is ready with an empty payload, whereas on_ready_all passes on its
  // caller's. A failure is returned unchanged, without the module id added to its text.
  Bytes empty;
  auto result = co_await (*guard)->on_ready(std::move(empty));
  if (!result) co_return result;
  KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("Module {} on_ready completed successfully", id.to_string()));
  co_return Result<void>{};
}

}  // namespace kyr::core::runtime::wasm
