#pragma once
// A running process module as the provider and its tasks share it: every operation on
// the module (relay, push, on-ready, unload, restart, the adapter's calls) holds this
// mutex for its whole exchange, so envelopes of two operations never interleave.
#include <memory>

#include "core/async/async_mutex.hpp"
#include "core/runtime/process/handle.hpp"

namespace kyr::core::process {

inline constexpr std::string_view kProviderLogTarget = "kyr_core::runtime::process::provider";

using LockedProcessHandle = AsyncMutex<std::shared_ptr<ProcessModuleHandle>>;
using SharedProcessHandle = std::shared_ptr<LockedProcessHandle>;

}  // namespace kyr::core::process
