#pragma once
// Replaces the dead process of a module by a new one inside the same handle: a fresh
// socket, the same command, environment and sandbox, a 10 s wait for the connection,
// then the module is initialised again with the context cached at its first start.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/runtime/process/launch_record.hpp"
#include "core/runtime/process/shared_handle.hpp"

namespace kyr::core::process {

inline constexpr std::chrono::seconds kRestartConnectTimeout{10};

// Swaps in the new child and stream (closing the old stream), restarts the request
// numbers at 1 and gives the new stream its own loss signal. The caller holds the
// module's mutex.
boost::asio::awaitable<void> replace_process(ProcessModuleHandle& handle, ChildProcess child, IpcStream stream);

// A replacement that cannot be brought up (no connection, no cached context, a failed
// init) is killed with its group and reaped before the error is returned.
boost::asio::awaitable<Result<void>> restart_module_process(ModuleId module_id, ModuleLaunchRecord record,
                                                            SharedProcessHandle handle,
                                                            std::optional<std::filesystem::path> scratch_dir);

}  // namespace kyr::core::process
