#pragma once
// A running process module as the provider and its tasks share it: the operations that
// change or drive the module as a whole (push, on-ready, unload, restart, the adapter's
// calls) hold this mutex for their whole exchange. The relay's messages do not: they are
// pipelined on the stream, each holding only the stream's lock while it is written.
#include <memory>

#include "core/async/async_mutex.hpp"
#include "core/runtime/process/handle.hpp"

namespace kyr::core::process {

inline constexpr std::string_view kProviderLogTarget = "kyr_core::runtime::process::provider";

using LockedProcessHandle = AsyncMutex<std::shared_ptr<ProcessModuleHandle>>;
using SharedProcessHandle = std::shared_ptr<LockedProcessHandle>;

}  // namespace kyr::core::process
