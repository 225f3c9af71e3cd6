#pragma once
// Replacing a directory module by a fresh load of its directory, stopping one module,
// and the event that announces an unloaded module.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/event_bus/event_bus_service.hpp"
#include "core/types/module_id.hpp"
#include "host/host_error.hpp"

namespace kyr::host {

class HostRuntime;

inline constexpr std::string_view kModuleUnloadedTopic = "sys.module.unloaded";
inline constexpr std::uint16_t kUnloadReasonShutdownModule = 1;
inline constexpr std::uint16_t kUnloadReasonHostShutdown = 3;

// Reloads of one directory run one at a time. Reads kyr.tarn, checks that the new
// artifact loads (a failure is returned and the running instance kept, with a warning),
// shuts down the instance the table of directory modules holds for the directory
// (whatever its version), loads the directory again and records the id it registered. The directory's reload task and
// watcher are kept. Audit records "runtime.reload_module.{started,completed,failed}".
boost::asio::awaitable<HostResult<void>> reload_module_from_directory(std::shared_ptr<HostRuntime> host,
                                                                     std::filesystem::path directory);

// Stops a module for good: its directory's reload task (when the table holds the id),
// its unload from the runtime holding it, its registration, the unloaded event (reason
// 1) and its documentation directory.
boost::asio::awaitable<HostResult<void>> shutdown_module(std::shared_ptr<HostRuntime> host, core::ModuleId id);

// The same with the reload task left running (a reload run by that task).
boost::asio::awaitable<HostResult<void>> shutdown_module_keeping_reload(std::shared_ptr<HostRuntime> host,
                                                                        core::ModuleId id);

// Builds the `SystemEvent` of kind 2 and hands it to the event bus's system publication
// from a task of its own on `executor`; returns at once, dropping any failure.
void publish_module_unloaded_event(const HostRuntime& host, const core::ModuleId& id, std::uint16_t reason,
                                   const boost::asio::any_io_executor& executor);
// The same on `bus` (nothing when null), naming `node_id` as the node that unloaded it.
void publish_module_unloaded_event(std::shared_ptr<core::EventBusService> bus, const core::ModuleId& id,
                                   std::uint16_t reason, std::string_view node_id,
                                   const boost::asio::any_io_executor& executor);

}  // namespace kyr::host
