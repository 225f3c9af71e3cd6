#pragma once
// The native runtime behind the generic provider interface, so that deployment reaches
// native modules as it reaches the other runtimes.
#include <memory>
#include <mutex>
#include <set>

#include "core/runtime/native/native_runtime.hpp"
#include "core/runtime/runtime_provider.hpp"

namespace kyr::core::runtime::native {

// What a native load returns. The module already ran its init within the load, and its
// messages come through the bus, not through the handle.
class NativeModuleHandle final : public ModuleHandle {
 public:
  NativeModuleHandle(ModuleId id, std::shared_ptr<NativeRuntime> runtime)
      : id_(std::move(id)), runtime_(std::move(runtime)) {}

  [[nodiscard]] const ModuleId& module_id() const override { return id_; }
  [[nodiscard]] RuntimeTarget runtime_type() const override { return RuntimeTarget::Native; }
  // Succeeds: the load has initialised the module.
  boost::asio::awaitable<Result<void>> init(Bytes payload) override;
  // Refused: a native module takes messages through the bus.
  boost::asio::awaitable<Result<Bytes>> handle(Bytes message) override;
  // Unloads the module from the runtime.
  boost::asio::awaitable<Result<void>> shutdown() override;
  [[nodiscard]] nlohmann::json module_info() const override;
  // Whether the module's thread is still held by the runtime.
  boost::asio::awaitable<Result<bool>> health_check() override;

 private:
  ModuleId id_;
  std::shared_ptr<NativeRuntime> runtime_;
};

class NativeRuntimeProvider final : public RuntimeProvider {
 public:
  explicit NativeRuntimeProvider(std::shared_ptr<NativeRuntime> runtime) : runtime_(std::move(runtime)) {}

  [[nodiscard]] RuntimeTarget runtime_type() const override { return RuntimeTarget::Native; }
  // Refused, as the runtime refuses a bare library path: nothing vouches for it.
  boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> load_module(
      ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest) override;
  // A development record loads as a development directory; any other record is the
  // module loader's, made only after the bundle's checksums matched.
  boost::asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> load_module_record(ModuleLoadRecord record) override;
  // Leaves the registry alone: the caller unregisters.
  boost::asio::awaitable<Result<void>> unload_module(const ModuleId& id) override;
  [[nodiscard]] bool has_module(const ModuleId& id) const override;
  [[nodiscard]] std::vector<ModuleId> loaded_modules() const override { return runtime_->loaded_modules(); }
  [[nodiscard]] std::optional<ModuleRuntimeStatus> module_status(const ModuleId& id) const override;
  boost::asio::awaitable<Result<void>> on_ready_module(const ModuleId& id) override;
  boost::asio::awaitable<Result<void>> on_ready_all(Bytes payload) override;
  [[nodiscard]] RuntimeStats stats() const override;
  // Unloads every module loaded through this provider; the last failure is returned.
  boost::asio::awaitable<Result<void>> shutdown() override;

  [[nodiscard]] const std::shared_ptr<NativeRuntime>& runtime() const { return runtime_; }

 private:
  std::shared_ptr<NativeRuntime> runtime_;
  mutable std::mutex loaded_mutex_;
  std::set<ModuleId> loaded_;
};

}  // namespace kyr::core::runtime::native
