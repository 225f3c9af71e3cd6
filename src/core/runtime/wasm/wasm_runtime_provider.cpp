#include "core/runtime/wasm/wasm_runtime_provider.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log/log.hpp"
#include "core/formats/uuid.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/services/in_memory_kv_store.hpp"

namespace kyr::core::runtime::wasm {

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
                                         services::ScopedKvFactory kv_factory)
    : config_(std::move(config)),
      engine_(std::move(engine)),
      services_(std::move(services)),
      message_bus_(std::move(message_bus)),
      event_bus_(std::move(event_bus)),
      kv_factory_(std::move(kv_factory)) {}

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
  co_return std::make_shared<WasmRuntimeProvider>(std::move(config), std::move(*engine), std::move(services),
                                                  std::move(message_bus), std::move(event_bus), std::move(kv_factory));
}

std::shared_ptr<WasmHostServices> WasmRuntimeProvider::module_services(const ModuleId& id) const {
  auto own = std::make_shared<WasmHostServices>(*services_);
  own->kv_store = kv_factory_.create(id);
  return own;
}

RuntimeStats WasmRuntimeProvider::stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> WasmRuntimeProvider::load_module(
    ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest) {
  (void)artefact;
  (void)manifest;
  co_return fail(CoreError::runtime(
      fmt::format("Loading WASM module {} through the provider is not available yet", id.to_string())));
}

boost::asio::awaitable<Result<void>> WasmRuntimeProvider::unload_module(const ModuleId& id) {
  auto removed = modules_.remove(id);
  if (!removed) co_return fail(CoreError::runtime(fmt::format("Module not found: {}", id.to_string())));
  if (auto relay = relay_tasks_.remove(id)) (*relay)->abort();
  {
    auto guard = co_await (*removed)->lock();
    auto result = co_await (*guard)->shutdown();
    if (!result) co_return result;
  }
  {
    std::lock_guard lock(stats_mutex_);
    if (stats_.loaded_modules > 0) --stats_.loaded_modules;
  }
  KYR_LOG_INFO(kProviderLogTarget, fmt::format("Unloaded WASM module: {}", id.to_string()));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> WasmRuntimeProvider::shutdown() {
  for (const auto& id : modules_.keys()) {
    auto result = co_await unload_module(id);
    if (!result) {
      KYR_LOG_ERROR(kProviderLogTarget,
                    fmt::format("Error shutting down module {}: {}", id.to_string(), result.error().to_string()));
    }
  }
  for (auto& [id, relay] : relay_tasks_.drain()) relay->abort();
  module_cache_.drain();
  modules_.drain();
  KYR_LOG_INFO(kProviderLogTarget, "WASM runtime provider shut down successfully");
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> WasmRuntimeProvider::on_ready_all(Bytes payload) {
  KYR_LOG_INFO(kProviderLogTarget, "Invoking on_ready() on all WASM modules");
  std::vector<std::string> failures;
  for (const auto& id : modules_.keys()) {
    auto entry = modules_.get(id);
    if (!entry) continue;
    auto guard = co_await (*entry)->lock();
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
  Bytes empty;
  auto result = co_await (*guard)->on_ready(std::move(empty));
  if (!result) co_return result;
  KYR_LOG_DEBUG(kProviderLogTarget, fmt::format("Module {} on_ready completed successfully", id.to_string()));
  co_return Result<void>{};
}

}  // namespace kyr::core::runtime::wasm
