#include "core/services/log_service.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::core::services {

namespace {

log::Level host_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return log::Level::Error;
    case LogLevel::Warn:
      return log::Level::Warn;
    case LogLevel::Info:
      return log::Level::Info;
    case LogLevel::Debug:
      return log::Level::Debug;
    case LogLevel::Trace:
      return log::Level::Trace;
  }
  return log::Level::Info;
}

void emit(log::Level level, const ModuleId& module, std::string_view message) {
  if (!log::global().enabled(level, kServicesLogTarget)) return;
  log::event(level, kServicesLogTarget, fmt::format("[{}] {}", module.to_string(), message));
}

}  // namespace

boost::asio::awaitable<void> DefaultLogService::error(const ModuleId& module, std::string_view message) {
  emit(log::Level::Error, module, message);
  co_return;
}

boost::asio::awaitable<void> DefaultLogService::warn(const ModuleId& module, std::string_view message) {
  emit(log::Level::Warn, module, message);
  co_return;
}

boost::asio::awaitable<void> DefaultLogService::info(const ModuleId& module, std::string_view message) {
  emit(log::Level::Info, module, message);
  co_return;
}

boost::asio::awaitable<void> DefaultLogService::debug(const ModuleId& module, std::string_view message) {
  emit(log::Level::Debug, module, message);
  co_return;
}

boost::asio::awaitable<void> DefaultLogService::trace(const ModuleId& module, std::string_view message) {
  emit(log::Level::Trace, module, message);
  co_return;
}

boost::asio::awaitable<void> DefaultLogService::log(LogLevel level, const ModuleId& module, std::string_view message,
                                                    LogContext context) {
  const auto host = host_level(level);
  if (!log::global().enabled(host, kServicesLogTarget)) co_return;
  std::string rendered;
  for (const auto& [key, value] : context) {
    if (!rendered.empty()) rendered += ' ';
    rendered += fmt::format("{}={}", key, value);
  }
  log::event(host, kServicesLogTarget, fmt::format("[{}] {} {}", module.to_string(), message, rendered));
}

}  // namespace kyr::core::services
