#pragma once
// The process runtime of one node: runs each process module as a supervised child,
// serves it through its handle and keeps, per module, the handle, what a restart needs
// and the tasks that serve it (relay, watch push, supervision).
#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/async/async_mutex.hpp"
#include "core/async/sharded_map.hpp"
#include "core/async/task.hpp"
#include "core/event_bus/event_bus_service.hpp"
#include "core/message_bus/message_bus.hpp"
#include "core/registry/module_registry.hpp"
#include "core/runtime/process/launch_record.hpp"
#include "core/runtime/process/shared_handle.hpp"
#include "core/runtime/runtime_provider.hpp"
#include "core/security/value_encryption.hpp"
#include "core/services/blob_store.hpp"
#include "core/services/kv_store.hpp"
#include "core/services/scoped_kv.hpp"
#include "core/services/watch_acl.hpp"

namespace kyr::core::process {

inline constexpr std::chrono::seconds kIpcConnectTimeout{10};

// Where per-module blob stores come from.
class BlobStoreSource {
 public:
  virtual ~BlobStoreSource() = default;
  virtual std::shared_ptr<services::BlobStore> blob_store_for(const ModuleId& module_id) = 0;
};

// What a load returns: the module's shared handle, every call under its mutex.
class ProcessModuleHandleAdapter final : public runtime::ModuleHandle {
 public:
  ProcessModuleHandleAdapter(ModuleId module_id, SharedProcessHandle handle)
      : module_id_(std::move(module_id)), handle_(std::move(handle)) {}

  [[nodiscard]] const ModuleId& module_id() const override { return module_id_; }
  [[nodiscard]] runtime::RuntimeTarget runtime_type() const override { return runtime::RuntimeTarget::Process; }
  boost::asio::awaitable<Result<void>> init(Bytes payload) override;
  // The interface's default: succeeds without reaching the module (the provider's
  // on_ready_module is the one that does).
  boost::asio::awaitable<Result<Bytes>> handle(Bytes message) override;
  boost::asio::awaitable<Result<void>> shutdown() override;
  // Never waits: "locked" while another operation holds the module.
  [[nodiscard]] nlohmann::json module_info() const override { return status_json(module_id_, handle_); }
  boost::asio::awaitable<Result<bool>> health_check() override;

  [[nodiscard]] const SharedProcessHandle& shared_handle() const { return handle_; }
  [[nodiscard]] static nlohmann::json status_json(const ModuleId& module_id, const SharedProcessHandle& handle);

 private:
  ModuleId module_id_;
  SharedProcessHandle handle_;
};

class ProcessRuntimeProvider final : public runtime::RuntimeProvider,
                                     public std::enable_shared_from_this<ProcessRuntimeProvider> {
 public:
  // Each module's key/value store is a ScopedKv from `kv_factory` (never the shared
  // store, which only the configuration resolver reads); its bus is a ScopedMessageBus
  // over `message_bus`. Tasks run on `executor`.
  ProcessRuntimeProvider(std::shared_ptr<message_bus::MessageBus> message_bus,
                         std::shared_ptr<services::KvStore> kv_store,
                         std::shared_ptr<registry::ModuleRegistry> registry, std::shared_ptr<EventBusService> event_bus,
                         boost::asio::any_io_executor executor,
                         services::ScopedKvFactory kv_factory = services::ScopedKvFactory());

  [[nodiscard]] runtime::RuntimeTarget runtime_type() const override { return runtime::RuntimeTarget::Process; }
  boost::asio::awaitable<Result<std::unique_ptr<runtime::ModuleHandle>>> load_module(
      ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest) override;
  // Never touches the registry and leaves the bus handler in place (a later load of the
  // id replaces it).
  boost::asio::awaitable<Result<void>> unload_module(const ModuleId& id) override;
  // The empty record while another task changes it.
  [[nodiscard]] runtime::RuntimeStats stats() const override;
  boost::asio::awaitable<Result<void>> shutdown() override;
  boost::asio::awaitable<Result<void>> on_ready_all(Bytes payload) override;
  boost::asio::awaitable<Result<void>> on_ready_module(const ModuleId& id) override;
  // A development record is accepted only when marked so; any other record is a verified
  // bundle and must carry its files, which the launch record keeps for the module's life.
  // The record's root is the directory the child may read.
  boost::asio::awaitable<Result<std::unique_ptr<runtime::ModuleHandle>>> load_module_record(
      runtime::ModuleLoadRecord record) override;
  [[nodiscard]] bool has_module(const ModuleId& id) const override { return modules_.contains(id); }
  [[nodiscard]] std::vector<ModuleId> loaded_modules() const override { return modules_.keys(); }
  // State and restarts from the supervisor; the resident memory only while no exchange
  // holds the module.
  [[nodiscard]] std::optional<runtime::ModuleRuntimeStatus> module_status(const ModuleId& id) const override;

  void set_node_id(std::string node_id);
  void set_config_overrides(std::unordered_map<std::string, nlohmann::ordered_json> overrides);
  // File-backed local stores live under `dir`, encrypted with `key`; without this every
  // module with the local-store capability gets an in-memory store.
  void set_local_store(std::filesystem::path dir, const security::ValueKey& key);
  void set_work_dir(std::filesystem::path dir) { work_dir_ = std::move(dir); }
  // The user and limits modules start with; loads after the call use them.
  void set_sandbox_settings(ModuleSandboxSettings settings) { sandbox_settings_ = std::move(settings); }
  void set_blob_store_source(std::shared_ptr<BlobStoreSource> source) { blob_store_source_ = std::move(source); }
  // The limits of every exchange with the modules loaded from now on.
  void set_timeouts(const ProcessTimeouts& timeouts) { timeouts_ = timeouts; }

  [[nodiscard]] SharedProcessHandle find_module(const ModuleId& id) const;
  [[nodiscard]] const std::shared_ptr<services::WatchAcl>& watch_acl() const { return watch_acl_; }
  [[nodiscard]] const std::shared_ptr<LaunchRecords>& launch_records() const { return launch_records_; }
  [[nodiscard]] bool has_relay(const ModuleId& id) const { return relays_.contains(id); }
  [[nodiscard]] bool has_supervisor(const ModuleId& id) const { return supervisors_.contains(id); }
  [[nodiscard]] bool has_kv_push(const ModuleId& id) const { return kv_pushes_.contains(id); }
  [[nodiscard]] const std::optional<std::filesystem::path>& work_dir() const { return work_dir_; }

 private:
  using IdLock = AsyncMutex<int>;
  using Tasks = ShardedMap<ModuleId, std::shared_ptr<TaskHandle>>;
  struct BundleEntry {
    std::shared_ptr<void> guard;
    std::filesystem::path directory;
  };

  std::shared_ptr<IdLock> id_lock(const ModuleId& id);
  // What a load adds to the bare path: the directory the child may read, and the files
  // the launch record keeps.
  struct LoadExtras {
    std::filesystem::path root;
    std::shared_ptr<void> files;
  };
  boost::asio::awaitable<Result<std::unique_ptr<runtime::ModuleHandle>>> load_replacing(
      ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest,
      LoadExtras extras);
  boost::asio::awaitable<Result<std::unique_ptr<runtime::ModuleHandle>>> load_locked(
      ModuleId id, std::filesystem::path artefact, std::shared_ptr<const tarn::TarnManifest> manifest,
      LoadExtras extras);
  boost::asio::awaitable<Result<void>> unload_locked(const ModuleId& id);
  // Undoes a load that failed after its child started: the child's group is killed and
  // reaped and every entry the load made is removed.
  boost::asio::awaitable<void> discard_failed_load(const ModuleId& id, const SharedProcessHandle& handle,
                                                   const tarn::TarnManifest& manifest);
  boost::asio::awaitable<Result<Bytes>> init_context_for(const ModuleId& id, const tarn::TarnManifest& manifest);
  void change_loaded(int delta);

  ShardedMap<ModuleId, SharedProcessHandle> modules_;
  // Each module's supervisor, read by status reports without the module's lock.
  ShardedMap<ModuleId, std::shared_ptr<ModuleSupervisor>> supervisor_cells_;
  mutable std::mutex stats_mutex_;  // short sections only; readers only try it
  runtime::RuntimeStats stats_;
  Tasks supervisors_;
  std::shared_ptr<message_bus::MessageBus> message_bus_;
  std::shared_ptr<services::KvStore> kv_store_;
  std::shared_ptr<EventBusService> event_bus_;
  std::shared_ptr<registry::ModuleRegistry> registry_;
  std::shared_ptr<LaunchRecords> launch_records_ = std::make_shared<LaunchRecords>();
  ShardedMap<ModuleId, BundleEntry> bundle_extractions_;
  Tasks relays_;
  Tasks kv_pushes_;
  std::optional<std::filesystem::path> local_store_dir_;
  std::shared_ptr<BlobStoreSource> blob_store_source_;
  std::shared_ptr<services::WatchAcl> watch_acl_ = std::make_shared<services::WatchAcl>();
  std::optional<std::filesystem::path> work_dir_;
  ProcessTimeouts timeouts_;
  ModuleSandboxSettings sandbox_settings_;
  mutable std::mutex settings_mutex_;  // node id and overrides, copied out; the wheel
  // One deadline wheel for every module's exchanges, started with the first module.
  std::shared_ptr<DeadlineWheel> deadline_wheel_;
  std::shared_ptr<DeadlineWheel> deadline_wheel();
  std::optional<std::string> node_id_;
  std::unordered_map<std::string, nlohmann::ordered_json> config_overrides_;
  security::ValueKey local_store_key_{};
  boost::asio::any_io_executor executor_;
  services::ScopedKvFactory kv_factory_;
  ShardedMap<ModuleId, std::shared_ptr<IdLock>> id_locks_;
};

}  // namespace kyr::core::process
