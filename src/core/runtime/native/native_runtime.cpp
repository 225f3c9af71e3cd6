#include "core/runtime/module_metric_registry.hpp"
#include "core/runtime/module_health_table.hpp"
#include "core/runtime/native/native_runtime.hpp"

#include "core/event_bus/module_subscriptions.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <fmt/format.h>

#include "core/common/duration_format.hpp"
#include "core/config/config_resolver.hpp"
#include "core/events/event_bus.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/message_bus/scoped_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/registry_config_source.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/tarn/capability_namespace.hpp"
#include "schema/native_sdk.capnp.h"

namespace kyr::core::runtime::native {

namespace asio = boost::asio;

namespace {

// Whether `inner` lies inside `outer`, both resolved through links.
bool lies_within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(outer, ec);
  if (ec || root.empty()) return false;
  const auto path = std::filesystem::weakly_canonical(inner, ec);
  if (ec) return false;
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return p != path.end();
}

Result<void> check_load_record(const NativeLoadRecord& record, bool require_signatures) {
  const auto shown = record.module_id.to_string();
  if (!record.manifest) return fail(CoreError::module_load(fmt::format("Module {} has no manifest", shown)));
  if (record.origin == NativeLoadOrigin::VerifiedBundle) {
    if (!record.checksums_verified) {
      return fail(CoreError::signature_invalid(
          fmt::format("Module {} was not verified against its bundle's checksums; refusing to load it", shown)));
    }
    if (require_signatures && !record.signature_verified) {
      return fail(CoreError::signature_invalid(
          fmt::format("Module {} has no verified bundle signature and signatures are required", shown)));
    }
  }
  if (record.bundle_dir.empty() || !lies_within(record.bundle_dir, record.library_path)) {
    return fail(CoreError::invalid_path(record.library_path.string(), "the module library lies outside its bundle"));
  }
  // Directory modules load only where signatures are not required: the operator chose
  // this, so it is no warning.
  if (record.origin == NativeLoadOrigin::Development) {
    KYR_LOG_INFO(kRuntimeLogTarget, fmt::format("Loading module {} from a development directory without bundle "
                                                "verification: {}",
                                                shown, record.library_path.string()));
  }
  return {};
}

std::uint64_t seconds_since_epoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Asks the thread to end once it is free; nobody waits for the answer.
void stop_thread_soon(const ModuleThreadHandle& handle) {
  auto channel = oneshot_channel<Result<void>>();
  (void)handle.command_sender().try_send(ModuleCommand{ModuleCommand::Shutdown{std::move(channel.first)}});
}

}  // namespace

BundleExtraction::~BundleExtraction() {
  KYR_LOG_DEBUG(kBundleLogTarget,
                fmt::format("BundleExtraction dropped, temp directory will be cleaned up: {}", directory_.string()));
}

std::vector<std::uint8_t> encode_module_loaded_event(const ModuleId& id, std::uint64_t loaded_at,
                                                     std::string_view node_id) {
  capnp::MallocMessageBuilder builder;
  auto root = builder.initRoot<schema::ModuleLoadedEvent>();
  root.setKind(0);
  root.setLoadedAt(loaded_at);
  const auto shown = id.to_string();
  root.setModuleId(capnp::Text::Reader(shown.data(), shown.size()));
  root.setNodeId(capnp::Text::Reader(node_id.data(), node_id.size()));
  const auto words = capnp::messageToFlatArray(builder);
  const auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

NativeRuntime::NativeRuntime(asio::any_io_executor executor, NativeRuntimeSettings settings)
    : executor_(std::move(executor)), settings_(std::move(settings)) {}

NativeRuntime::~NativeRuntime() = default;

void NativeRuntime::update_settings(const std::function<void(NativeRuntimeSettings&)>& change) {
  std::lock_guard lock(settings_mutex_);
  change(settings_);
}

NativeRuntimeSettings NativeRuntime::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

std::shared_ptr<EventBusService> NativeRuntime::shared_event_bus() const {
  std::lock_guard lock(settings_mutex_);
  return settings_.event_bus ? settings_.event_bus : own_event_bus_;
}

std::shared_ptr<NativeRuntime::IdLock> NativeRuntime::id_lock(const ModuleId& id) {
  if (auto found = id_locks_.get(id)) return *found;
  auto made = std::make_shared<IdLock>(0);
  if (auto raced = id_locks_.insert(id, made)) {
    (void)id_locks_.insert(id, *raced);  // keep the first one
    return *raced;
  }
  return made;
}

std::shared_ptr<ModuleLifecycle> NativeRuntime::lifecycle(const ModuleId& id) const {
  return lifecycles_.get(id).value_or(nullptr);
}
std::shared_ptr<ModuleThreadHandle> NativeRuntime::module_thread(const ModuleId& id) const {
  return module_threads_->get(id).value_or(nullptr);
}
std::optional<ModuleContext> NativeRuntime::module_context(const ModuleId& id) const {
  return module_contexts_.get(id);
}
std::shared_ptr<ModuleMemoryLimit> NativeRuntime::cgroup_dir(const ModuleId& id) const {
  return cgroup_dirs_.get(id).value_or(nullptr);
}

asio::awaitable<Result<ModuleId>> NativeRuntime::load_module(ModuleId id, std::filesystem::path library,
                                                             std::shared_ptr<const tarn::TarnManifest>) {
  co_return fail(CoreError::signature_invalid(
      fmt::format("Refusing to load module {} from a bare library path {}: load it from a verified bundle",
                  id.to_string(), library.string())));
}

asio::awaitable<Result<ModuleId>> NativeRuntime::load_module(NativeLoadRecord record) {
  auto lock = id_lock(record.module_id);
  auto held = co_await lock->lock();
  co_return co_await load_locked(std::move(record));
}

asio::awaitable<Result<std::shared_ptr<EventBusService>>> NativeRuntime::event_bus_for(
    const NativeRuntimeSettings& settings, const std::shared_ptr<message_bus::MessageBus>& module_bus,
    const ModuleId& id) {
  const auto shown = id.to_string();
  if (settings.event_bus) {
    KYR_LOG_INFO(kRuntimeLogTarget, "Using existing shared EventBus for module", {{"module_id", shown}});
    co_return settings.event_bus;
  }
  std::lock_guard lock(settings_mutex_);
  if (own_event_bus_) {
    KYR_LOG_INFO(kRuntimeLogTarget, "Using existing shared EventBus for module", {{"module_id", shown}});
    co_return own_event_bus_;
  }
  // Over the host's bus and a store of the runtime's own: never a module's scoped bus
  // or store, which go away with that module.
  auto bus = settings.message_bus ? settings.message_bus : module_bus;
  own_event_bus_ = EventBus::make(std::move(bus), std::make_shared<services::InMemoryKvStore>());
  KYR_LOG_INFO(kRuntimeLogTarget, "Created NEW shared EventBus instance for all modules", {{"module_id", shown}});
  co_return own_event_bus_;
}

asio::awaitable<Result<ModuleId>> NativeRuntime::load_locked(NativeLoadRecord record) {
  const auto config = settings();
  if (auto checked = check_load_record(record, config.require_signatures); !checked) {
    co_return fail(std::move(checked.error()));
  }
  const ModuleId id = record.module_id;
  const auto shown = id.to_string();
  const auto& manifest = *record.manifest;
  const auto& module_name = manifest.module.name;

  // Library, ABI gate, entry points.
  auto library = open_module_library(record.library_path);
  if (!library) co_return fail(std::move(library.error()));
  if (auto gate = check_module_abi(*library); !gate) co_return fail(std::move(gate.error()));
  auto made = make_native_wrapper(std::move(*library));
  if (!made) co_return fail(std::move(made.error()));
  std::unique_ptr<NativeModuleWrapper> wrapper = std::move(*made);

  // The module's own store and bus; the shared event bus.
  std::shared_ptr<services::KvStore> kv_store =
      is_system_module_name(module_name)
          ? std::static_pointer_cast<services::KvStore>(
                module_scoped_kv(id, std::make_shared<services::InMemoryKvStore>(), 0, 0, 0))
          : std::static_pointer_cast<services::KvStore>(config.kv_factory.create(id));
  std::shared_ptr<message_bus::ModuleMessageBus> module_bus;
  std::shared_ptr<message_bus::MessageBus> private_bus;
  if (config.message_bus) {
    module_bus = message_bus::ScopedMessageBus::create(id, config.message_bus);
  } else {
    auto bus = co_await message_bus::AsyncMessageBus::create(registry::InMemoryRegistry::create());
    private_bus = bus;
    module_bus = std::move(bus);
  }
  auto event_bus = co_await event_bus_for(config, private_bus, id);
  if (!event_bus) co_return fail(std::move(event_bus.error()));

  std::unordered_set<std::string> assets;
  if (manifest.assets) {
    for (const auto& [name, spec] : *manifest.assets) assets.insert(spec.path);
  }
  KYR_LOG_DEBUG(kRuntimeLogTarget, fmt::format("Module {} declares {} assets from manifest", shown, assets.size()));

  // Dependencies never fail the load.
  auto dependencies = std::make_shared<ModuleDependencies>();
  if (config.registry) {
    auto selected = co_await config.registry->select_provider(manifest);
    if (selected) {
      for (const auto& [service, provider] : *selected) dependencies->emplace(service, provider.module_id);
    } else {
      KYR_LOG_WARN(kRuntimeLogTarget,
                   fmt::format("Failed to resolve dependencies for module {}: {}. Module will start with empty "
                               "dependencies.",
                               shown, selected.error().to_string()));
    }
  } else {
    KYR_LOG_DEBUG(kRuntimeLogTarget,
                  fmt::format("No registry available during module load for {}, using empty dependencies", shown));
  }

  // Configuration, read from the host's store (a module's new store holds none).
  if (!manifest.config.empty()) {
    if (!config.registry) {
      co_return fail(CoreError::init(
          "Registry must be initialized before loading modules. Ensure RuntimeMesh::initialize() completes before "
          "calling load_module(). This is typically caused by incorrect initialization order."));
    }
    config::RuntimeConfigResolver resolver;
    resolver.node_id = config.node_id.value_or("default");
    resolver.registry = registry_config_source(config.registry);
    // Without the host's store there is nothing stored to read, never a crash.
    resolver.kv_store = config.host_kv_store ? config.host_kv_store
                                             : std::static_pointer_cast<services::KvStore>(
                                                   std::make_shared<services::InMemoryKvStore>());
    resolver.cli_overrides = config.cli_overrides;
    auto resolved = co_await config::resolve_config(std::move(resolver), id);
    if (!resolved) {
      co_return fail(CoreError::init(fmt::format("Config resolution failed for {}: {}. Ensure required config fields "
                                                 "are provided via environment variables (KYR_MODULE_<MODULE>_<KEY>) "
                                                 "or deployment config.",
                                                 shown, resolved.error().to_string())));
    }
    wrapper->config = std::move(*resolved);
  }

  auto capabilities = tarn::collect_required_capabilities(manifest);
  ModuleServiceInputs inputs;
  inputs.module_id = id;
  inputs.capabilities = capabilities;
  inputs.kv_store = kv_store;
  inputs.message_bus = module_bus;
  inputs.event_bus = *event_bus;
  inputs.bundle_dir = record.library_path.has_parent_path() ? record.library_path.parent_path() : record.library_path;
  inputs.declared_assets = std::move(assets);
  inputs.blob_store_provider = config.blob_store_provider;
  inputs.local_store_dir = config.local_store_dir;
  inputs.local_store_key = config.local_store_key;
  inputs.registry = config.registry;
  inputs.watch_acl = watch_acl_;
  auto chosen = choose_module_services(std::move(inputs));
  if (!chosen) co_return fail(std::move(chosen.error()));

  ModuleContext context;
  context.limits = resource_limits_for(manifest, capabilities);
  context.info = context_info_from_manifest(manifest);
  context.module_id = id;
  context.config = wrapper->config;
  context.services = std::make_shared<const dispatch::ProcessServiceContext>(*chosen);
  context.dependencies = std::move(dependencies);
  context.discovery = chosen->registry;
  context.host_executor = executor_;

  auto cell = std::make_shared<ModuleLifecycle>();
  (void)lifecycles_.insert(id, cell);
  if (auto moved = cell->transition(ModuleLifecycleState::Initializing); !moved) co_return fail(std::move(moved.error()));

  const std::uint64_t limit = context.limits.max_memory_bytes.value_or(kDefaultModuleMemoryLimit);
  auto memory = std::make_shared<ModuleMemoryLimit>(apply_cgroup_memory_limit(module_name, limit, config.cgroup_root));
  (void)cgroup_dirs_.insert(id, memory);

  // The thread.
  auto push = services::kv_push_channel();
  if (!manifest.watch_grants.allowed.empty()) watch_acl_->register_grants(module_name, id.to_string(), manifest.watch_grants.allowed);
  ModuleServices module_services = std::move(*chosen);
  module_services.kv_push = std::move(push.first);  // only the services hold the push sender
  auto spawned = spawn_module_thread(std::move(wrapper), module_name, std::move(module_services), executor_,
                                     config.thread_starter);
  if (!spawned) {
    KYR_LOG_ERROR(kRuntimeLogTarget, fmt::format("Module {} not loaded: {}", shown, spawned.error().to_string()));
    (void)cgroup_dirs_.remove(id);
    (void)cell->transition(ModuleLifecycleState::Failed);
    co_return fail(std::move(spawned.error()));
  }
  std::shared_ptr<ModuleThreadHandle> thread = std::move(*spawned);
  {
    auto body = [](std::string name, services::KvPushReceiver events, ModuleCommandSender commands) {
      return [name = std::move(name), events = std::move(events),
              commands = std::move(commands)](CancellationToken) mutable -> asio::awaitable<void> {
        return kv_push_delivery(std::move(name), std::move(events), std::move(commands));
      };
    };
    spawn_task(executor_, fmt::format("native kv push {}", shown),
               body(module_name, std::move(push.second), thread->command_sender()))
        .detach();
  }

  // A failed load stops its thread and lets its files go once the library is closed.
  auto abandon = [&](const std::shared_ptr<ModuleThreadHandle>& t) {
    stop_thread_soon(*t);
    t->release_after_exit(std::move(record.files));
  };

  auto initialised = co_await thread->init(context, config.limits.init);
  if (!initialised) {
    abandon(thread);
    co_return fail(std::move(initialised.error()));
  }
  if (auto moved = cell->transition(ModuleLifecycleState::Ready); !moved) {
    abandon(thread);
    co_return fail(std::move(moved.error()));
  }
  if (auto within = check_memory_limit(*memory, shown, config.status_path); !within) {
    KYR_LOG_ERROR(kRuntimeLogTarget,
                  fmt::format("Memory limit exceeded during module initialization: {}", within.error().to_string()));
    abandon(thread);
    co_return fail(std::move(within.error()));
  }

  // A load over a loaded id replaces it: the old thread is stopped, and its files go
  // only once it has closed its library.
  auto old_thread = module_threads_->insert(id, thread);
  (void)module_contexts_.insert(id, context);
  std::optional<std::shared_ptr<BundleExtraction>> old_extraction;
  if (record.files) {
    auto directory = record.bundle_dir;
    old_extraction =
        bundle_extractions_.insert(id, std::make_shared<BundleExtraction>(std::move(directory), std::move(record.files)));
  } else {
    old_extraction = bundle_extractions_.remove(id);
  }
  if (old_thread) {
    stop_thread_soon(**old_thread);
    if (old_extraction) (*old_thread)->release_after_exit(std::move(*old_extraction));
  }

  co_await announce(context, config);

  if (!config.message_bus) {
    KYR_LOG_WARN(kRuntimeLogTarget,
                 fmt::format("MessageBus not available for module: {} - message handling will NOT work!", shown));
  } else {
    auto inbox = bounded_channel<message_bus::HandlerEnvelope>(message_bus::kHandlerChannelCapacity);
    auto registered = co_await config.message_bus->register_handler(id, std::move(inbox.first));
    if (!registered) co_return fail(std::move(registered.error()));
    auto body = [](ModuleId module_id, message_bus::HandlerReceiver receiver, std::shared_ptr<ModuleThreadTable> table,
                   std::chrono::nanoseconds limit, runtime::ServiceDeadlines deadlines) {
      return [module_id = std::move(module_id), receiver = std::move(receiver), table = std::move(table), limit,
              deadlines = std::move(deadlines)](CancellationToken) mutable -> asio::awaitable<void> {
        return relay_native_messages(std::move(module_id), std::move(receiver), std::move(table), limit,
                                     std::move(deadlines));
      };
    };
    spawn_task(executor_, fmt::format("native relay {}", shown),
               body(id, std::move(inbox.second), module_threads_, config.limits.handle,
                    runtime::ServiceDeadlines(manifest)))
        .detach();
  }

  KYR_LOG_INFO(kRuntimeLogTarget, fmt::format("Module loaded successfully: {} (memory limit: {} bytes)", shown, limit));
  co_return id;
}

asio::awaitable<void> NativeRuntime::announce(const ModuleContext& context, const NativeRuntimeSettings& settings) {
  const auto shown = context.module_id.to_string();
  Event event;
  event.topic = std::string(kModuleLoadedTopic);
  event.source = context.module_id;
  event.timestamp = std::chrono::system_clock::now();
  event.payload = std::make_shared<const std::vector<std::uint8_t>>(
      encode_module_loaded_event(context.module_id, seconds_since_epoch(), settings.node_id.value_or("")));
  event.context = std::make_shared<const RequestContext>(RequestContext::make(
      context.module_id, {"eventbus.publish", "eventbus.publish.kyr.module.loaded"},
      fmt::format("runtime-module-loaded-{}", Uuid::new_v4().to_string())));
  auto published = co_await context.services->event_bus->publish(std::move(event));
  if (published) {
    KYR_LOG_INFO(kRuntimeLogTarget, "Published module.loaded event for dynamic route registration",
                 {{"module_id", shown}});
  } else {
    // A module without an event-bus capability gets the no-op bus, whose refusal tells
    // an author how to declare one: this module never asked to publish, so it is not told.
    const bool undeclared = published.error().kind() == CoreError::Kind::CapabilityNotDeclared;
    KYR_LOG_WARN(kRuntimeLogTarget, "Failed to publish module.loaded event (non-fatal)",
                 {{"module_id", shown},
                  {"error", undeclared ? std::string("the module has no event-bus capability to announce it with")
                                       : published.error().to_string()}});
  }
}

asio::awaitable<Result<void>> NativeRuntime::native_on_ready(ModuleId id) {
  const auto shown = id.to_string();
  KYR_LOG_DEBUG(kRuntimeLogTarget, fmt::format("NativeRuntime: Invoking on_ready() on module: {}", shown));
  auto thread = module_threads_->get(id);
  if (!thread) co_return fail(CoreError::runtime(fmt::format("Module not found for on_ready: {}", shown)));
  auto context = module_contexts_.get(id);
  if (!context) co_return fail(CoreError::runtime(fmt::format("Module context not found for on_ready: {}", shown)));
  KYR_LOG_DEBUG(kRuntimeLogTarget, fmt::format("Calling on_ready() for module thread: {}", shown));
  const auto limit = settings().limits.on_ready;
  auto done = co_await (*thread)->on_ready(std::move(*context), limit);
  if (!done) co_return fail(std::move(done.error()));
  KYR_LOG_DEBUG(kRuntimeLogTarget, fmt::format("Module {} on_ready completed successfully", shown));
  co_return Result<void>{};
}

asio::awaitable<void> NativeRuntime::native_on_ready_all() {
  KYR_LOG_INFO(kRuntimeLogTarget, "NativeRuntime: Invoking on_ready() on all loaded modules");
  for (const auto& id : module_threads_->keys()) {
    auto done = co_await native_on_ready(id);
    if (!done) {
      KYR_LOG_ERROR(kRuntimeLogTarget,
                    fmt::format("Module {} on_ready failed: {}", id.to_string(), done.error().to_string()));
    }
  }
  KYR_LOG_INFO(kRuntimeLogTarget, "NativeRuntime: All modules completed on_ready() invocation");
}

asio::awaitable<Result<void>> NativeRuntime::unload_native_module(ModuleId id) {
  auto lock = id_lock(id);
  auto held = co_await lock->lock();
  const auto shown = id.to_string();
  auto cell = lifecycles_.get(id);
  if (cell) (void)(*cell)->transition(ModuleLifecycleState::ShuttingDown);
  auto removed = module_threads_->remove(id);
  if (!removed) co_return fail(CoreError::runtime(fmt::format("Module not found: {}", shown)));
  std::shared_ptr<ModuleThreadHandle> thread = std::move(*removed);
  const auto config = settings();

  auto context = module_contexts_.remove(id);
  auto memory = cgroup_dirs_.remove(id);
  auto extraction = bundle_extractions_.remove(id);
  if (extraction) {
    KYR_LOG_INFO(kRuntimeLogTarget, fmt::format("Cleaned up bundle temp directory for module: {} (path: {})", shown,
                                                (*extraction)->directory().string()));
  }

  // Files go only once the thread has closed the library.
  auto outcome = co_await thread->shutdown(config.limits.shutdown);
  if (memory) thread->release_after_exit(std::move(*memory));
  if (extraction) thread->release_after_exit(std::move(*extraction));
  if (outcome) (void)co_await thread->wait_exit(config.limits.shutdown);

  watch_acl_->unregister_grants(id.name, id.to_string());
  remove_module_health_of(id);
  remove_module_metrics(id);
  if (context && context->services) (void)co_await unsubscribe_module(context->services->event_bus, id);
  if (config.message_bus) (void)co_await config.message_bus->cleanup_module_endpoints(id);
  if (outcome) {
    auto gone = lifecycles_.remove(id);
    if (gone) (void)(*gone)->transition(ModuleLifecycleState::Stopped);
  } else if (auto kept = lifecycles_.get(id)) {
    (void)(*kept)->transition(ModuleLifecycleState::Failed);
  }
  co_return outcome;
}

}  // namespace kyr::core::runtime::native
