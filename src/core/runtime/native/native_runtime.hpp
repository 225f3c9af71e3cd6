#pragma once
// The host's runtime for native modules: loads a module from a verified bundle (or a
// development directory) onto a thread of its own, gives it services by capability,
// connects it to the bus, makes it ready and unloads it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/async/async_mutex.hpp"
#include "core/async/sharded_map.hpp"
#include "core/event_bus/event_bus_service.hpp"
#include "core/message_bus/message_bus.hpp"
#include "core/registry/module_registry.hpp"
#include "core/runtime/lifecycle/module_lifecycle.hpp"
#include "core/runtime/native/memory_limits.hpp"
#include "core/runtime/native/module_context.hpp"
#include "core/runtime/native/module_services.hpp"
#include "core/runtime/native/module_thread.hpp"
#include "core/runtime/native/native_delivery.hpp"
#include "core/services/scoped_kv.hpp"
#include "core/services/watch_acl.hpp"

namespace kyr::core::runtime::native {

inline constexpr std::string_view kBundleLogTarget = "kyr_core::runtime::native::bundle";
inline constexpr std::string_view kModuleLoadedTopic = "kyr.module.loaded";

// How long the host waits on a module thread for each operation.
struct NativeTimeLimits {
  std::chrono::nanoseconds init = std::chrono::seconds(30);
  std::chrono::nanoseconds on_ready = std::chrono::seconds(60);
  std::chrono::nanoseconds handle = kHandleTimeLimit;
  std::chrono::nanoseconds shutdown = std::chrono::seconds(10);
};

enum class NativeLoadOrigin : std::uint8_t { VerifiedBundle, Development };

// What the host hands the runtime for one load. The bundle loader fills it for a
// bundle it unpacked and checked; a development load names its directory and says so.
struct NativeLoadRecord {
  ModuleId module_id;
  std::filesystem::path library_path;
  std::shared_ptr<const tarn::TarnManifest> manifest;
  NativeLoadOrigin origin = NativeLoadOrigin::VerifiedBundle;
  // The unpacked bundle, or the development directory; the library must lie inside.
  std::filesystem::path bundle_dir;
  bool checksums_verified = false;  // the library's bytes matched the bundle's checksums
  bool signature_verified = false;  // the bundle's signature was checked against the trust store
  // Owns the unpacked bundle; released only after the module's library is closed.
  std::shared_ptr<void> files;
};

// Owns the directory a module's bundle was unpacked into.
class BundleExtraction {
 public:
  BundleExtraction(std::filesystem::path directory, std::shared_ptr<void> files)
      : directory_(std::move(directory)), files_(std::move(files)) {}
  ~BundleExtraction();
  BundleExtraction(const BundleExtraction&) = delete;
  BundleExtraction& operator=(const BundleExtraction&) = delete;
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
  std::shared_ptr<void> files_;
};

// The members the host sets at start-up; a load reads a copy.
struct NativeRuntimeSettings {
  std::shared_ptr<message_bus::MessageBus> message_bus;
  std::shared_ptr<registry::ModuleRegistry> registry;
  // The host's event bus; without one the runtime makes one of its own at the first load.
  std::shared_ptr<EventBusService> event_bus;
  // The host's store, read by the configuration resolver (a module's own store is new).
  std::shared_ptr<services::KvStore> host_kv_store;
  std::optional<std::string> node_id;
  std::unordered_map<std::string, nlohmann::ordered_json> cli_overrides;
  std::optional<std::filesystem::path> local_store_dir;
  security::ValueKey local_store_key{};
  BlobStoreProvider blob_store_provider;
  services::ScopedKvFactory kv_factory = services::ScopedKvFactory();
  bool require_signatures = false;
  std::filesystem::path cgroup_root = std::filesystem::path(kDefaultCgroupRoot);
  std::filesystem::path status_path = "/proc/self/status";
  NativeTimeLimits limits;
  ThreadStarter thread_starter = default_thread_starter();
};

class NativeRuntime {
 public:
  // Tasks (relays, pushes) and the modules' service calls run on `executor`.
  explicit NativeRuntime(boost::asio::any_io_executor executor, NativeRuntimeSettings settings = {});
  ~NativeRuntime();
  NativeRuntime(const NativeRuntime&) = delete;
  NativeRuntime& operator=(const NativeRuntime&) = delete;

  void update_settings(const std::function<void(NativeRuntimeSettings&)>& change);

  // Returns the module id. A bundle that was not verified (checksums; signature when
  // required) or a library outside its directory is refused (SignatureInvalid,
  // InvalidPath); a development load is accepted with a warning.
  boost::asio::awaitable<Result<ModuleId>> load_module(NativeLoadRecord record);
  // A bare library path is refused: nothing vouches for it.
  boost::asio::awaitable<Result<ModuleId>> load_module(ModuleId id, std::filesystem::path library,
                                                       std::shared_ptr<const tarn::TarnManifest> manifest);

  boost::asio::awaitable<Result<void>> native_on_ready(ModuleId id);
  boost::asio::awaitable<void> native_on_ready_all();
  // The module's shutdown outcome; a shutdown time-out is CoreError::Timeout and the
  // module is removed all the same. Files go after the module's library is closed. The
  // registry is not touched.
  boost::asio::awaitable<Result<void>> unload_native_module(ModuleId id);

  [[nodiscard]] std::shared_ptr<ModuleLifecycle> lifecycle(const ModuleId& id) const;
  [[nodiscard]] std::shared_ptr<ModuleThreadHandle> module_thread(const ModuleId& id) const;
  // The ids whose thread the runtime holds.
  [[nodiscard]] std::vector<ModuleId> loaded_modules() const { return module_threads_->keys(); }
  [[nodiscard]] std::optional<ModuleContext> module_context(const ModuleId& id) const;
  [[nodiscard]] std::shared_ptr<ModuleMemoryLimit> cgroup_dir(const ModuleId& id) const;
  [[nodiscard]] bool has_bundle_extraction(const ModuleId& id) const { return bundle_extractions_.contains(id); }
  [[nodiscard]] std::shared_ptr<services::WatchAcl> watch_acl() const { return watch_acl_; }
  [[nodiscard]] std::shared_ptr<EventBusService> shared_event_bus() const;

 private:
  using IdLock = AsyncMutex<int>;
  std::shared_ptr<IdLock> id_lock(const ModuleId& id);
  [[nodiscard]] NativeRuntimeSettings settings() const;
  boost::asio::awaitable<Result<ModuleId>> load_locked(NativeLoadRecord record);
  boost::asio::awaitable<Result<std::shared_ptr<EventBusService>>> event_bus_for(
      const NativeRuntimeSettings& settings, const std::shared_ptr<message_bus::MessageBus>& module_bus,
      const ModuleId& id);
  boost::asio::awaitable<void> announce(const ModuleContext& context, const NativeRuntimeSettings& settings);

  boost::asio::any_io_executor executor_;
  mutable std::mutex settings_mutex_;
  NativeRuntimeSettings settings_;
  std::shared_ptr<EventBusService> own_event_bus_;  // under settings_mutex_
  std::shared_ptr<services::WatchAcl> watch_acl_ = std::make_shared<services::WatchAcl>();
  ShardedMap<ModuleId, std::shared_ptr<IdLock>> id_locks_;
  std::shared_ptr<ModuleThreadTable> module_threads_ = std::make_shared<ModuleThreadTable>();
  ShardedMap<ModuleId, ModuleContext> module_contexts_;
  ShardedMap<ModuleId, std::shared_ptr<BundleExtraction>> bundle_extractions_;
  ShardedMap<ModuleId, std::shared_ptr<ModuleLifecycle>> lifecycles_;
  ShardedMap<ModuleId, std::shared_ptr<ModuleMemoryLimit>> cgroup_dirs_;
};

// The ModuleLoadedEvent payload, one Cap'n Proto message in stream framing.
[[nodiscard]] std::vector<std::uint8_t> encode_module_loaded_event(const ModuleId& id, std::uint64_t loaded_at,
                                                                   std::string_view node_id);

}  // namespace kyr::core::runtime::native
