#pragma once
// Where the run-time layer's own log lines go: the logging facade, unless a hook
// (tests) takes them.
#include <cstdint>
#include <functional>
#include <string_view>

namespace kyr::core {

enum class AsyncLogLevel : std::uint8_t { Debug, Info, Warn, Error };

// Log targets of this layer.
inline constexpr std::string_view kTaskLogTarget = "kyr_core::common::task";
inline constexpr std::string_view kRuntimeLogTarget = "kyr_core::common::runtime";

// `task` is the name of the task concerned (a field of the line), empty when none.
using AsyncLogHook =
    std::function<void(AsyncLogLevel level, std::string_view target, std::string_view message, std::string_view task)>;

// Replaces the hook (an empty hook restores the logging facade) and returns the previous
// one. Thread-safe; the hook itself may be called from any thread.
AsyncLogHook set_async_log_hook(AsyncLogHook hook);

void async_log(AsyncLogLevel level, std::string_view target, std::string_view message, std::string_view task = {});

}  // namespace kyr::core
