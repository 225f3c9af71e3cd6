#pragma once
// LogService: host code acting for a module writes that module's log lines into the
// host's own log, one event per call, tagged with the module's identity.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/types/module_id.hpp"

namespace kyr::core::services {

inline constexpr std::string_view kServicesLogTarget = "kyr_core::services";

enum class LogLevel : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

using LogContext = std::map<std::string, std::string>;

class LogService {
 public:
  virtual ~LogService() = default;

  virtual boost::asio::awaitable<void> error(const ModuleId& module, std::string_view message) = 0;
  virtual boost::asio::awaitable<void> warn(const ModuleId& module, std::string_view message) = 0;
  virtual boost::asio::awaitable<void> info(const ModuleId& module, std::string_view message) = 0;
  virtual boost::asio::awaitable<void> debug(const ModuleId& module, std::string_view message) = 0;
  virtual boost::asio::awaitable<void> trace(const ModuleId& module, std::string_view message) = 0;
  // "[module] message k=v k=v"; an empty context leaves a trailing space.
  virtual boost::asio::awaitable<void> log(LogLevel level, const ModuleId& module, std::string_view message,
                                           LogContext context) = 0;
};

// Stateless; one value serves every module of a runtime.
class DefaultLogService final : public LogService {
 public:
  boost::asio::awaitable<void> error(const ModuleId& module, std::string_view message) override;
  boost::asio::awaitable<void> warn(const ModuleId& module, std::string_view message) override;
  boost::asio::awaitable<void> info(const ModuleId& module, std::string_view message) override;
  boost::asio::awaitable<void> debug(const ModuleId& module, std::string_view message) override;
  boost::asio::awaitable<void> trace(const ModuleId& module, std::string_view message) override;
  boost::asio::awaitable<void> log(LogLevel level, const ModuleId& module, std::string_view message,
                                   LogContext context) override;
};

}  // namespace kyr::core::services
