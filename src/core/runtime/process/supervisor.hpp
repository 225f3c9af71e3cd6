#pragma once
// The supervision task of one process module: wakes when the child exits or its IPC
// stream is lost (the process is then stopped, as it can no longer be reached) and, while
// the module was meant to run, restarts it after the policy's back-off; gives the module
// up (FAILED) when the policy refuses, its launch record is gone or a restart fails. An
// exit in any other state (a stop the host asked for) is logged once at info.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>

#include "core/runtime/process/launch_record.hpp"
#include "core/runtime/process/shared_handle.hpp"

namespace kyr::core::process {

// Ends by itself (no child, an expected exit, FAILED) or by an abort at any wait.
boost::asio::awaitable<void> supervision_task(ModuleId module_id, std::optional<std::filesystem::path> work_dir,
                                              SharedProcessHandle handle, std::shared_ptr<LaunchRecords> launch_records);

}  // namespace kyr::core::process
