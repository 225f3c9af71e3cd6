#pragma once
// The handle of one loaded WebAssembly module: its pool of instances and the guest
// entry points (init, on-ready, message handling, shutdown) driven through them.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/runtime/lifecycle/module_lifecycle.hpp"
#include "core/runtime/module_handle.hpp"
#include "core/runtime/service_deadlines.hpp"
#include "core/event_bus/event_bus_service.hpp"
#include "core/runtime/wasm/wasm_engine.hpp"
#include "core/runtime/wasm/wasm_host_services.hpp"
#include "core/runtime/wasm/wasm_instance.hpp"
#include "core/runtime/wasm/wasm_security_config.hpp"

namespace kyr::core::tarn {
struct TarnManifest;
}  // namespace kyr::core::tarn

namespace kyr::core::runtime::wasm {

struct WasmUsageStats {
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_limit_bytes = 0;
  std::uint64_t fuel_consumed = 0;
  std::uint64_t fuel_limit = 0;
  std::uint64_t calls = 0;
};

class WasmModuleHandle final : public ModuleHandle, public std::enable_shared_from_this<WasmModuleHandle> {
 public:
  static constexpr std::size_t kMaxPoolSize = 10;
  static constexpr std::uint64_t kPayloadOffset = 2048;
  static constexpr std::uint64_t kMessageOffset = 4096;
  static constexpr std::uint64_t kResponseCapacity = 65536;
  static constexpr std::uint64_t kResponseGap = 64;

  // Refuses a module importing WASI functions while `enable_wasi` is off
  // (Configuration). The memory maxima are clamped to the configured limit here.
  static Result<std::shared_ptr<WasmModuleHandle>> create(ModuleId id, std::shared_ptr<const WasmCompiledModule> module,
                                                          std::shared_ptr<const WasmEngine> engine,
                                                          WasmSecurityConfig config,
                                                          std::shared_ptr<const tarn::TarnManifest> manifest = nullptr,
                                                          std::shared_ptr<WasmHostServices> services = nullptr);

  [[nodiscard]] const ModuleId& module_id() const override { return module_id_; }
  [[nodiscard]] RuntimeTarget runtime_type() const override { return RuntimeTarget::Wasm; }
  boost::asio::awaitable<Result<void>> init(Bytes payload) override;
  boost::asio::awaitable<Result<void>> on_ready(Bytes payload) override;
  boost::asio::awaitable<Result<Bytes>> handle(Bytes message) override;
  boost::asio::awaitable<Result<void>> shutdown() override;
  // Resumes once no instance of this module is still being built off the message
  // path: after shutdown, nothing of the module runs on an engine thread any more.
  boost::asio::awaitable<void> settled();
  [[nodiscard]] nlohmann::json module_info() const override;
  boost::asio::awaitable<Result<bool>> health_check() override;

  // Given to every instance created afterwards.
  void set_event_bus(std::shared_ptr<EventBusService> event_bus);
  [[nodiscard]] std::shared_ptr<EventBusService> event_bus() const;
  [[nodiscard]] const std::shared_ptr<const tarn::TarnManifest>& manifest() const { return manifest_; }
  [[nodiscard]] const std::shared_ptr<WasmHostServices>& host_services() const { return host_services_; }

  // Where the host functions of new instances run their service calls, and the
  // capability names the manifest declares.
  void set_host_context(boost::asio::any_io_executor executor,
                        std::shared_ptr<const std::vector<std::string>> declared_capabilities);
  // Keeps what the module's files live in (an unpacked bundle) as long as the handle.
  void set_files_guard(std::shared_ptr<void> guard) { files_guard_ = std::move(guard); }

  // Replaces the WASI settings (used for new instances of a module with WASI enabled).
  void set_wasi_config(WasiConfig config);

  // Topic and sender of the next message, taken by handle().
  void set_pending_message(std::optional<std::string> topic, std::optional<std::string> sender);

  // The engine thread all instances of this module live on, where its messages are
  // best fed from: one module's messages are handled one at a time anyway, and its
  // compiled code is made once per thread.
  [[nodiscard]] EngineThread& home_thread() const { return *home_; }
  [[nodiscard]] const std::shared_ptr<ModuleLifecycle>& lifecycle() const { return lifecycle_; }
  [[nodiscard]] const WasmSecurityConfig& config() const { return config_; }
  [[nodiscard]] std::uint64_t instances_created() const { return instances_created_.load(); }
  [[nodiscard]] std::uint64_t pool_hits() const { return pool_hits_.load(); }
  // Idle instances, the warm one included.
  [[nodiscard]] std::size_t pooled() const;
  [[nodiscard]] WasmUsageStats usage() const;

  // A live instance: an idle one from the pool, or a new one. A new instance of a
  // module that has been initialised runs its kyr_module_init first, so no instance
  // handles work without it. Each guest entry point tops the fuel up before it runs.
  boost::asio::awaitable<Result<WasmInstancePtr>> get_instance(bool for_init = false);
  // Offers the instance back to the pool; dropped when the pool is busy or full.
  void return_instance(WasmInstancePtr instance);

  WasmModuleHandle(ModuleId id, std::shared_ptr<const WasmCompiledModule> module, std::shared_ptr<const WasmEngine> engine,
                   WasmSecurityConfig config, std::optional<std::string> clamp_error,
                   std::shared_ptr<const tarn::TarnManifest> manifest, std::shared_ptr<WasmHostServices> services);
  ~WasmModuleHandle() override;

 private:
  template <class T>
  struct Outcome;

  std::string id_text() const { return module_id_.to_string(); }
  // Why no instance can be built, checked before any work is queued.
  std::optional<CoreError> instance_refusal() const;
  // On `thread`: a new instance, with kyr_module_init replayed from `init_payload`
  // when given, all under `limit`.
  Result<WasmInstancePtr> build_instance(EngineThread& thread, const CallLimit& limit,
                                         const std::shared_ptr<const Bytes>& init_payload);
  // The most recently returned idle instance, else the warm one, else null.
  WasmInstancePtr take_pooled();
  // Starts building the warm instance when an initialised module's pool ran dry.
  void keep_warm();
  // Runs `step` in `instance` (a new one when null) in one engine job: the fuel is
  // topped up and the whole job shares one deadline, `timeout` from its start (the
  // configured execution time-out when not given).
  template <class T, class Step>
  boost::asio::awaitable<Outcome<T>> run_entry(WasmInstancePtr instance, bool replay_init, Step step,
                                               std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  ModuleId module_id_;
  std::shared_ptr<const WasmCompiledModule> module_;
  std::shared_ptr<const WasmEngine> engine_;
  WasmSecurityConfig config_;
  // Why no instance can be built (a declared memory minimum above the limit).
  std::optional<std::string> clamp_error_;
  std::shared_ptr<ModuleLifecycle> lifecycle_ = std::make_shared<ModuleLifecycle>();
  std::shared_ptr<const tarn::TarnManifest> manifest_;
  runtime::ServiceDeadlines deadlines_;
  std::shared_ptr<WasmHostServices> host_services_;
  EngineThread* home_;
  mutable std::mutex event_bus_mutex_;
  std::shared_ptr<EventBusService> event_bus_;
  boost::asio::any_io_executor executor_;                               // under event_bus_mutex_
  std::shared_ptr<ExecutorGate> executor_gate_;                         // under event_bus_mutex_
  std::shared_ptr<const std::vector<std::string>> declared_capabilities_;  // under event_bus_mutex_
  std::shared_ptr<void> files_guard_;
  std::mutex wasi_mutex_;
  WasiConfig wasi_config_;

  mutable std::mutex usage_mutex_;
  WasmUsageStats usage_;

  mutable std::mutex pool_mutex_;
  std::vector<WasmInstancePtr> pool_;
  std::atomic<bool> pool_closed_{false};  // after shutdown nothing enters the pool
  // One idle instance of an initialised module, built on an engine thread off the
  // message path when the pool runs dry, so that a message never waits for an
  // instantiation. Kept apart from the pool: filling it never makes a message's try
  // of the pool lock fail.
  std::atomic<WasmInstance*> warm_{nullptr};  // owned
  std::atomic<bool> warming_{false};
  std::atomic<std::uint64_t> instances_created_{0};
  std::atomic<std::uint64_t> pool_hits_{0};

  std::mutex pending_mutex_;
  std::optional<std::string> pending_topic_;
  std::optional<std::string> pending_sender_;

  // The payload of the successful init, replayed in every later new instance.
  mutable std::mutex init_mutex_;
  std::shared_ptr<const Bytes> init_payload_;
};

}  // namespace kyr::core::runtime::wasm
