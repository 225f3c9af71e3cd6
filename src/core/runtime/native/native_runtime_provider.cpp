#include "core/runtime/native/native_runtime_provider.hpp"

#include <fmt/format.h>

#include <vector>

namespace kyr::core::runtime::native {

namespace asio = boost::asio;

asio::awaitable<Result<void>> NativeModuleHandle::init(Bytes) { co_return Result<void>{}; }

asio::awaitable<Result<Bytes>> NativeModuleHandle::handle(Bytes) {
  co_return fail(CoreError::runtime(
      fmt::format("Native module {} takes messages through the message bus", id_.to_string())));
}

asio::awaitable<Result<void>> NativeModuleHandle::shutdown() { co_return co_await runtime_->unload_native_module(id_); }

nlohmann::json NativeModuleHandle::module_info() const {
  return {{"module_id", id_.to_string()}, {"runtime", "native"}, {"loaded", runtime_->module_thread(id_) != nullptr}};
}

asio::awaitable<Result<bool>> NativeModuleHandle::health_check() {
  co_return runtime_->module_thread(id_) != nullptr;
}

std::optional<ModuleRuntimeStatus> NativeRuntimeProvider::module_status(const ModuleId& id) const {
  const auto cell = runtime_->lifecycle(id);
  if (!cell) return std::nullopt;
  ModuleRuntimeStatus status;
  status.state = cell->state();
  return status;
}

asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> NativeRuntimeProvider::load_module(
    ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest) {
  auto refused = co_await runtime_->load_module(std::move(id), std::move(artefact), std::move(manifest));
  if (!refused) co_return fail(std::move(refused.error()));
  // The runtime never accepts a bare path; should it ever, the module is not left behind.
  (void)co_await runtime_->unload_native_module(*refused);
  co_return fail(CoreError::signature_invalid("a bare library path does not load"));
}

asio::awaitable<Result<std::unique_ptr<ModuleHandle>>> NativeRuntimeProvider::load_module_record(
    ModuleLoadRecord record) {
  NativeLoadRecord native;
  native.module_id = record.id;
  native.library_path = std::move(record.artefact);
  native.manifest = std::move(record.manifest);
  native.origin = record.development ? NativeLoadOrigin::Development : NativeLoadOrigin::VerifiedBundle;
  native.bundle_dir = std::move(record.root);
  native.checksums_verified = !record.development;
  native.signature_verified = !record.development && record.signature_verified;
  native.files = std::move(record.files);
  auto loaded = co_await runtime_->load_module(std::move(native));
  if (!loaded) co_return fail(std::move(loaded.error()));
  {
    std::lock_guard lock(loaded_mutex_);
    loaded_.insert(*loaded);
  }
  co_return std::unique_ptr<ModuleHandle>(std::make_unique<NativeModuleHandle>(*loaded, runtime_));
}

asio::awaitable<Result<void>> NativeRuntimeProvider::unload_module(const ModuleId& id) {
  auto unloaded = co_await runtime_->unload_native_module(id);
  // The runtime removes the module even when its shutdown timed out.
  if (!runtime_->module_thread(id)) {
    std::lock_guard lock(loaded_mutex_);
    loaded_.erase(id);
  }
  co_return unloaded;
}

bool NativeRuntimeProvider::has_module(const ModuleId& id) const { return runtime_->module_thread(id) != nullptr; }

asio::awaitable<Result<void>> NativeRuntimeProvider::on_ready_module(const ModuleId& id) {
  co_return co_await runtime_->native_on_ready(id);
}

asio::awaitable<Result<void>> NativeRuntimeProvider::on_ready_all(Bytes) {
  co_await runtime_->native_on_ready_all();
  co_return Result<void>{};
}

RuntimeStats NativeRuntimeProvider::stats() const {
  std::vector<ModuleId> ids;
  {
    std::lock_guard lock(loaded_mutex_);
    ids.assign(loaded_.begin(), loaded_.end());
  }
  RuntimeStats stats;
  for (const auto& id : ids) {
    if (has_module(id)) ++stats.loaded_modules;
  }
  stats.active_instances = stats.loaded_modules;
  return stats;
}

asio::awaitable<Result<void>> NativeRuntimeProvider::shutdown() {
  std::vector<ModuleId> ids;
  {
    std::lock_guard lock(loaded_mutex_);
    ids.assign(loaded_.begin(), loaded_.end());
  }
  Result<void> outcome;
  for (const auto& id : ids) {
    if (!has_module(id)) continue;
    auto unloaded = co_await unload_module(id);
    if (!unloaded) outcome = std::move(unloaded);
  }
  {
    std::lock_guard lock(loaded_mutex_);
    for (const auto& id : ids) {
      if (!has_module(id)) loaded_.erase(id);
    }
  }
  co_return outcome;
}

}  // namespace kyr::core::runtime::native
