#include "host/deploy/module_reload.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <system_error>

#include "core/endpoints/system_event_codec.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/tarn/manifest_validation.hpp"
#include "host/deploy/artifact_check.hpp"
#include "host/deploy/deploy_support.hpp"
#include "host/deploy/directory_load.hpp"
#include "host/deploy/hot_reload_task.hpp"
#include "host/host_runtime.hpp"

namespace kyr::host {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kyr_host";

void write_audit(const HostRuntime& host, std::string operation, std::string result, std::string details) {
  if (!host.audit_logger) return;
  core::rbac::AuditEvent event{
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      core::Uuid::new_v4(),
      "system",
      core::Role::Admin,
      std::move(operation),
      std::move(result),
      std::move(details)};
  if (auto written = host.audit_logger->write_audit_event(std::move(event)); !written) {
    KYR_LOG_WARN(kTarget, fmt::format("Failed to write audit log: {}", written.error().to_string()));
  }
}

boost::asio::awaitable<void> publish_dropping_result(std::shared_ptr<core::EventBusService> bus, core::Event event) {
  (void)co_await bus->publish_system(std::move(event));
}

std::shared_ptr<core::runtime::RuntimeProvider> provider_for(const HostRuntime& host, core::RuntimeType type) {
  switch (type) {
    case core::RuntimeType::Native: return host.native_runtime;
    case core::RuntimeType::Process: return host.process_provider;
    case core::RuntimeType::Wasm: return host.wasm_provider;
  }
  return nullptr;
}

boost::asio::awaitable<void> stop_directory_task(std::shared_ptr<HostRuntime> host, std::string key,
                                                 fs::path directory) {
  {
    auto tokens = co_await host->hot_reload_cancellations->lock();
    if (auto it = tokens->find(key); it != tokens->end()) {
      KYR_LOG_DEBUG(kTarget, fmt::format("Signaling hot-reload task to stop for: {}", directory.string()));
      it->second.cancel();
      tokens->erase(it);
    }
  }
  auto tasks = co_await host->hot_reload_tasks->lock();
  auto it = tasks->find(key);
  if (it == tasks->end()) co_return;
  core::TaskHandle task = std::move(it->second);
  tasks->erase(it);
  KYR_LOG_INFO(kTarget, fmt::format("Stopping hot-reload task for: {}", directory.string()));
  co_await wait_for_reload_task(std::move(task), directory.string());
}

boost::asio::awaitable<HostResult<void>> shutdown_impl(std::shared_ptr<HostRuntime> host, core::ModuleId id,
                                                       bool stop_reload_task) {
  if (!host->ready.load()) co_return core::fail(HostError::not_ready());
  if (host->shutdown_initiated.load()) co_return core::fail(HostError::already_shutdown());
  {
    auto table = co_await host->module_directories->lock();
    auto it = table->find(id);
    if (it != table->end()) {
      const fs::path directory = it->second;
      table->erase(it);
      if (stop_reload_task) co_await stop_directory_task(host, reload_path_key(directory), directory);
    }
  }
  const auto shown = id.to_string();
  KYR_LOG_INFO(kTarget, fmt::format("Shutting down module: {}", shown));

  // The runtime holding the module unloads it; one that holds nothing for it (a load
  // that failed after registering) has nothing to unload.
  auto metadata = co_await host->registry->get_module(id);
  if (metadata && *metadata) {
    auto provider = provider_for(*host, (*metadata)->runtime);
    if (!provider) {
      co_return core::fail(HostError::operation_failed(fmt::format(
          "Failed to shutdown module: {} runtime not available", core::runtime_type_name((*metadata)->runtime))));
    }
    if (provider->has_module(id)) {
      if (auto unloaded = co_await provider->unload_module(id); !unloaded) {
        co_return core::fail(HostError::operation_failed(
            fmt::format("Failed to shutdown module: {}", unloaded.error().to_string())));
      }
    }
  }
  if (auto removed = co_await host->registry->unregister_module(id); !removed) {
    co_return core::fail(
        HostError::registry_error(fmt::format("Failed to unregister module: {}", removed.error().to_string())));
  }
  host->module_failures->forget(id);
  const auto executor = co_await boost::asio::this_coro::executor;
  publish_module_unloaded_event(*host, id, kUnloadReasonShutdownModule, executor);
  if (auto docs = host->docs_store->remove(id.name)) remove_docs_directory(id.name, *docs);
  KYR_LOG_INFO(kTarget, fmt::format("Module shutdown complete: {}", shown));
  co_return HostResult<void>{};
}

// A reload that fails while the directory's instance keeps running is that instance's
// last error.
boost::asio::awaitable<HostResult<void>> kept_running(std::shared_ptr<HostRuntime> host, std::string key,
                                                      HostError error) {
  std::optional<core::ModuleId> running;
  {
    auto table = co_await host->module_directories->lock();
    for (const auto& entry : *table) {
      if (reload_path_key(entry.second) == key) running = entry.first;
    }
  }
  if (running) {
    host->module_failures->error(
        *running, fmt::format("Reload failed: {}", error.text().empty() ? error.to_string() : error.text()));
  }
  co_return core::fail(std::move(error));
}

}  // namespace

void publish_module_unloaded_event(const HostRuntime& host, const core::ModuleId& id, std::uint16_t reason,
                                   const boost::asio::any_io_executor& executor) {
  publish_module_unloaded_event(host.event_bus, id, reason, host.config().node_id, executor);
}

void publish_module_unloaded_event(std::shared_ptr<core::EventBusService> bus, const core::ModuleId& id,
                                   std::uint16_t reason, std::string_view node_id,
                                   const boost::asio::any_io_executor& executor) {
  if (!bus) return;
  const auto now = std::chrono::system_clock::now();
  auto payload = core::endpoints::encode_module_unloaded(core::endpoints::system_event_seconds(now), reason,
                                                         id.to_string(), node_id);
  if (!payload) return;
  core::Event event;
  event.topic = std::string(kModuleUnloadedTopic);
  event.source = core::ModuleId{"sys", "1.0.0", ""};
  event.timestamp = now;
  event.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(*payload));
  boost::asio::co_spawn(executor, publish_dropping_result(std::move(bus), std::move(event)), boost::asio::detached);
}

boost::asio::awaitable<HostResult<void>> shutdown_module(std::shared_ptr<HostRuntime> host, core::ModuleId id) {
  co_return co_await shutdown_impl(std::move(host), std::move(id), true);
}

boost::asio::awaitable<HostResult<void>> shutdown_module_keeping_reload(std::shared_ptr<HostRuntime> host,
                                                                        core::ModuleId id) {
  co_return co_await shutdown_impl(std::move(host), std::move(id), false);
}

boost::asio::awaitable<HostResult<void>> reload_module_from_directory(std::shared_ptr<HostRuntime> host,
                                                                     fs::path directory) {
  if (host->shutdown_initiated.load()) co_return core::fail(HostError::already_shutdown());
  const auto key = reload_path_key(directory);
  std::shared_ptr<core::AsyncMutex<>> reload_lock;
  {
    auto locks = co_await host->dev_reload_paths->lock();
    auto& slot = (*locks)[key];
    if (!slot) slot = std::make_shared<core::AsyncMutex<>>();
    reload_lock = slot;
  }
  auto held = co_await reload_lock->lock();
  KYR_LOG_INFO(kTarget, fmt::format("Reloading module from directory: {}", directory.string()));

  auto text = co_await read_text_file(*host, directory / "kyr.tarn");
  if (!text) {
    co_return co_await kept_running(
        host, key, HostError::module_load_error(fmt::format("Failed to read manifest: {}", text.error())));
  }
  auto manifest = core::tarn::validate_tarn_manifest(*text);
  if (!manifest) {
    co_return co_await kept_running(
        host, key, HostError::module_load_error(fmt::format("Invalid manifest: {}", manifest.error().to_string())));
  }
  const std::string name = manifest->module.name;
  const std::string version = manifest->module.version;

  // The instance registered for this directory, whatever version the new manifest says.
  std::optional<core::ModuleId> existing;
  {
    auto table = co_await host->module_directories->lock();
    for (const auto& entry : *table) {
      if (reload_path_key(entry.second) == key) {
        existing = entry.first;
        break;
      }
    }
  }
  if (existing) {
    auto registered = co_await host->registry->get_module(*existing);
    if (!registered || !*registered) {
      // Unregistered behind the reload's back: nothing to shut down.
      auto table = co_await host->module_directories->lock();
      table->erase(*existing);
      existing.reset();
    }
  }

  if (existing) {
    // A bad or half-written save must not take the running module down.
    auto parsed = std::make_shared<const core::tarn::TarnManifest>(std::move(*manifest));
    if (auto checked = co_await check_directory_artifact(host, directory, std::move(parsed)); !checked) {
      KYR_LOG_WARN(kTarget, fmt::format("Keeping {} running: the new version does not load: {}", existing->to_string(),
                                        checked.error().to_string()));
      co_return co_await kept_running(host, key, std::move(checked.error()));
    }
  }

  write_audit(*host, "runtime.reload_module.started", "success",
              fmt::format("Module reload started: {} v{} from {}", name, version, directory.string()));
  if (existing) {
    KYR_LOG_DEBUG(kTarget, fmt::format("Skipping message drain for module: {} (no longer needed with synchronous "
                                       "processing)",
                                       existing->to_string()));
    KYR_LOG_INFO(kTarget,
                 fmt::format("Unregistering existing module: {} (instance: {})", existing->to_string(), existing->instance));
    if (auto stopped = co_await shutdown_module_keeping_reload(host, *existing); !stopped) {
      KYR_LOG_ERROR(kTarget, fmt::format("Failed to unregister existing module: {}", stopped.error().to_string()));
      auto failure = fmt::format("Hot-reload failed: could not unregister existing module: {}",
                                 stopped.error().to_string());
      // The stop took the instance out of the directory table: it is named here.
      host->module_failures->error(*existing, failure);
      co_return core::fail(HostError::operation_failed(std::move(failure)));
    }
  } else {
    KYR_LOG_DEBUG(kTarget, fmt::format("No existing module registration found for {}@{}, skipping message drain",
                                       name, version));
    KYR_LOG_DEBUG(kTarget,
                  fmt::format("No existing module registration for {}@{}, proceeding with fresh load", name, version));
  }

  auto outcome = co_await load_directory_module(host, directory);
  if (outcome.registered) {
    auto table = co_await host->module_directories->lock();
    table->insert_or_assign(*outcome.registered, directory);
  }
  if (!outcome.result) {
    write_audit(*host, "runtime.reload_module.failed", "failed",
                fmt::format("Module reload failed: {} v{} - {}", name, version, outcome.result.error().to_string()));
    co_return core::fail(std::move(outcome.result.error()));
  }
  KYR_LOG_INFO(kTarget, fmt::format("Module reloaded successfully: {}@{}", name, version));
  write_audit(*host, "runtime.reload_module.completed", "success",
              fmt::format("Module reloaded successfully: {} v{}", name, version));
  co_return HostResult<void>{};
}

}  // namespace kyr::host
