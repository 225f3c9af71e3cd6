#pragma once
// The WebAssembly runtime of the host: owns the engine and every WebAssembly module
// loaded into it, with the services its modules reach.
#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/async/async_mutex.hpp"
#include "core/async/sharded_map.hpp"
#include "core/async/task.hpp"
#include "core/event_bus/event_bus_service.hpp"
#include "core/message_bus/message_bus.hpp"
#include "core/runtime/runtime_provider.hpp"
#include "core/runtime/wasm/compiled_module_cache.hpp"
#include "core/runtime/wasm/runtime_config.hpp"
#include "core/runtime/wasm/wasm_engine.hpp"
#include "core/runtime/wasm/wasm_host_services.hpp"
#include "core/runtime/wasm/wasm_module_handle.hpp"
#include "core/runtime/wasm/wasm_security_config.hpp"
#include "core/services/scoped_kv.hpp"

namespace kyr::core::runtime::wasm {

inline constexpr std::string_view kProviderLogTarget = "kyr_core::runtime::wasm::provider";

// The id and root of the asset service in the services a provider builds for itself.
inline constexpr std::string_view kDefaultServicesModuleName = "wasm-runtime";
inline constexpr std::string_view kDefaultServicesModuleVersion = "1.0.0";
inline constexpr std::string_view kDefaultAssetRoot = "/tmp/kyr_assets";

struct PathHash {
  std::size_t operator()(const std::filesystem::path& p) const noexcept { return std::filesystem::hash_value(p); }
};

// Every call into one module happens under its handle lock.
using LockedWasmModuleHandle = AsyncMutex<std::shared_ptr<WasmModuleHandle>>;

// An unpacked WebAssembly bundle as the provider loads it. `guard` owns the directory:
// it is deleted when the last holder lets go.
struct WasmBundleContents {
  std::shared_ptr<void> guard;
  std::filesystem::path directory;
  std::filesystem::path wasm_path;
  std::shared_ptr<const tarn::TarnManifest> manifest;
  WasmRuntimeConfig runtime;
};

// Unpacks and checks a bundle (signatures included, as the host requires); the error is
// the bundle error's display text. Supplied by the bundle library, which sits above.
using WasmBundleExtractor = std::function<boost::asio::awaitable<std::expected<WasmBundleContents, std::string>>(
    std::filesystem::path bundle)>;

class WasmRuntimeProvider final : public RuntimeProvider {
 public:
  // Without services the provider builds its own: a private bus over a private
  // registry, an in-memory key/value store, the stateless log service and an asset
  // service that declares nothing. Without a bus it registers handlers on the bus of
  // its services. Each module's key/value store comes from `kv_factory` (the host's
  // limits). Fails only when the engine cannot be created.
  static boost::asio::awaitable<Result<std::shared_ptr<WasmRuntimeProvider>>> create(
      WasmSecurityConfig config, std::shared_ptr<WasmHostServices> services = nullptr,
      std::shared_ptr<message_bus::MessageBus> message_bus = nullptr,
      std::shared_ptr<EventBusService> event_bus = nullptr, services::ScopedKvFactory kv_factory = services::ScopedKvFactory());

  [[nodiscard]] RuntimeTarget runtime_type() const override { return RuntimeTarget::Wasm; }
  boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> load_module(
      ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest) override;
  boost::asio::awaitable<Result<void>> unload_module(const ModuleId& id) override;
  [[nodiscard]] RuntimeStats stats() const override;
  boost::asio::awaitable<Result<void>> shutdown() override;
  boost::asio::awaitable<Result<void>> on_ready_all(Bytes payload) override;
  // An id that is not loaded is an error here, also through RuntimeProvider: one C++
  // function serves both, and the host's direct callers need the error.
  boost::asio::awaitable<Result<void>> on_ready_module(const ModuleId& id) override;
  // Keeps the record's files with the module.
  boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> load_module_record(ModuleLoadRecord record) override;
  [[nodiscard]] bool has_module(const ModuleId& id) const override { return modules_.contains(id); }
  [[nodiscard]] std::vector<ModuleId> loaded_modules() const override { return modules_.keys(); }
  // The state from the module's cell; the memory only while no call holds the module.
  [[nodiscard]] std::optional<ModuleRuntimeStatus> module_status(const ModuleId& id) const override;

  // The per-module form: the caller's WASI settings and limits.
  boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> load_module_with_limits(
      ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest,
      WasiConfig wasi, WasmSecurityConfig config);
  // Unpacks the bundle with the extractor (Runtime "WASM bundle error: {}" on failure)
  // and loads its module with the bundle's limits and WASI settings; the unpacked
  // directory lives while a handle of the module does.
  boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> load_module_from_bundle(ModuleId id,
                                                                                         std::filesystem::path bundle);
  void set_bundle_extractor(WasmBundleExtractor extractor);
  void set_compile_cache_limit(std::size_t bytes) { module_cache_.set_max_total_bytes(bytes); }

  // The loaded module's shared handle, for the host's own callers.
  [[nodiscard]] std::shared_ptr<LockedWasmModuleHandle> find_module(const ModuleId& id) const;
  [[nodiscard]] bool has_bundle_extraction(const ModuleId& id) const { return bundle_extractions_.contains(id); }
  [[nodiscard]] std::size_t relay_count() const { return relay_tasks_.keys().size(); }
  [[nodiscard]] const CompiledModuleCache& compile_cache() const { return module_cache_; }

  [[nodiscard]] const WasmSecurityConfig& config() const { return config_; }
  [[nodiscard]] const std::shared_ptr<WasmEngine>& engine() const { return engine_; }
  [[nodiscard]] const std::shared_ptr<WasmHostServices>& services() const { return services_; }
  [[nodiscard]] const std::shared_ptr<message_bus::MessageBus>& message_bus() const { return message_bus_; }
  [[nodiscard]] const std::shared_ptr<EventBusService>& event_bus() const { return event_bus_; }
  [[nodiscard]] const services::ScopedKvFactory& kv_factory() const { return kv_factory_; }

  // The services one module's host functions reach: the provider's, except the
  // key/value store, which is a new limited store of the module's own (never a store
  // shared with other modules or the host).
  [[nodiscard]] std::shared_ptr<WasmHostServices> module_services(const ModuleId& id) const;

  WasmRuntimeProvider(WasmSecurityConfig config, std::shared_ptr<WasmEngine> engine,
                      std::shared_ptr<WasmHostServices> services, std::shared_ptr<message_bus::MessageBus> message_bus,
                      std::shared_ptr<EventBusService> event_bus, services::ScopedKvFactory kv_factory = services::ScopedKvFactory(),
                      boost::asio::any_io_executor executor = {});

 private:
  struct BundleEntry {
    std::shared_ptr<void> guard;
    std::filesystem::path directory;
  };
  using IdLock = AsyncMutex<int>;

  // Loads and unloads of one id run one at a time.
  std::shared_ptr<IdLock> id_lock(const ModuleId& id);
  boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> load_locked(
      ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest,
      std::optional<WasiConfig> wasi, WasmSecurityConfig config, std::shared_ptr<void> files_guard);
  boost::asio::awaitable<Result<void>> unload_locked(const ModuleId& id);

  WasmSecurityConfig config_;
  std::shared_ptr<WasmEngine> engine_;
  boost::asio::any_io_executor executor_;
  CompiledModuleCache module_cache_;
  ShardedMap<ModuleId, std::shared_ptr<IdLock>> id_locks_;
  ShardedMap<ModuleId, BundleEntry> bundle_extractions_;
  mutable std::mutex extractor_mutex_;
  WasmBundleExtractor bundle_extractor_;
  ShardedMap<ModuleId, std::shared_ptr<LockedWasmModuleHandle>> modules_;
  // The same handles for status reads, which only touch the lifecycle cell and the
  // usage figures (both safe beside a running call) and must not wait for the lock.
  ShardedMap<ModuleId, std::shared_ptr<const WasmModuleHandle>> status_handles_;
  mutable std::mutex stats_mutex_;  // short, never held across a wait
  RuntimeStats stats_;
  std::shared_ptr<WasmHostServices> services_;
  std::shared_ptr<message_bus::MessageBus> message_bus_;
  ShardedMap<ModuleId, std::shared_ptr<TaskHandle>> relay_tasks_;
  // Relays of replaced handlers, draining what was queued to them; stopped at shutdown.
  std::mutex retired_mutex_;
  std::vector<std::shared_ptr<TaskHandle>> retired_relays_;  // under retired_mutex_
  std::shared_ptr<EventBusService> event_bus_;
  services::ScopedKvFactory kv_factory_;
};

// The services a provider builds when it is given none. The bus's workers start on the
// calling coroutine's executor.
boost::asio::awaitable<std::shared_ptr<WasmHostServices>> default_wasm_host_services();

}  // namespace kyr::core::runtime::wasm
