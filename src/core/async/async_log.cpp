/*
 * Sends the layer's log lines to an installed hook or, without one, to the logging facade. The
 * hook lives in one process-wide slot, and both functions touch it only under the same mutex.
 */
#include "core/async/async_log.hpp"

#include "core/log/log.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace kyr::core {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

// Held by shared pointer so a line being written does not race a replacement.
std::shared_ptr<const AsyncLogHook>& current_hook() {
  static std::shared_ptr<const AsyncLogHook> hook;
  return hook;
}

log::Level to_log_level(AsyncLogLevel level) {
  switch (level) {
    case AsyncLogLevel::Debug:
      return log::Level::Debug;
    case AsyncLogLevel::Info:
      return log::Level::Info;
    case AsyncLogLevel::Warn:
      return log::Level::Warn;
    case AsyncLogLevel::Error:
      return log::Level::Error;
  }
  return log::Level::Error;
}

}  // namespace

AsyncLogHook set_async_log_hook(AsyncLogHook hook) {
  // An empty function is stored as null, which async_log takes as no hook.
  auto next = hook ? std::make_shared<const AsyncLogHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(hook_mutex());
  auto previous = std::exchange(current_hook(), std::move(next));
  // Copied, not moved: another thread may still be calling through the old hook.
  return previous ? *previous : AsyncLogHook{};
}

void async_log(AsyncLogLevel level, std::string_view target, std::string_view message, std::string_view task) {
  std::shared_ptr<const AsyncLogHook> hook;
  {
    // The lock covers only the pointer copy, so the hook can itself log or replace the hook
    // without deadlock.
    std::lock_guard lock(hook_mutex());
    hook = current_hook();
  }
  if (hook) {
    (*hook)(level, target, message, task);
    return;
  }
  if (task.empty()) {
    log::event(to_log_level(level), target, message);
  } else {
    log::event(to_log_level(level), target, message, {{"task", task}});
  }
}

}  // namespace kyr::core
