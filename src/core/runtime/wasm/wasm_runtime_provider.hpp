#pragma once
// The WebAssembly runtime of the host: owns the engine and every WebAssembly module
// loaded into it, with the services its modules reach.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/async_mutex.hpp"
#include "core/async/sharded_map.hpp"
#include "core/async/task.hpp"
#include "core/event_bus/event_bus_service.hpp"
#include "core/message_bus/message_bus.hpp"
#include "core/runtime/runtime_provider.hpp"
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
      std::shared_ptr<EventBusService> event_bus = nullptr, services::ScopedKvFactory kv_factory = {});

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
                      std::shared_ptr<EventBusService> event_bus, services::ScopedKvFactory kv_factory = {});

 private:
  WasmSecurityConfig config_;
  std::shared_ptr<WasmEngine> engine_;
  ShardedMap<std::filesystem::path, std::shared_ptr<const WasmCompiledModule>, PathHash> module_cache_;
  ShardedMap<ModuleId, std::shared_ptr<LockedWasmModuleHandle>> modules_;
  mutable std::mutex stats_mutex_;  // short, never held across a wait
  RuntimeStats stats_;
  std::shared_ptr<WasmHostServices> services_;
  std::shared_ptr<message_bus::MessageBus> message_bus_;
  ShardedMap<ModuleId, std::shared_ptr<TaskHandle>> relay_tasks_;
  std::shared_ptr<EventBusService> event_bus_;
  services::ScopedKvFactory kv_factory_;
};

// The services a provider builds when it is given none. The bus's workers start on the
// calling coroutine's executor.
boost::asio::awaitable<std::shared_ptr<WasmHostServices>> default_wasm_host_services();

}  // namespace kyr::core::runtime::wasm
