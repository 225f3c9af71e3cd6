/*
 * Renders a HostError as a display line, a debug form and an error chain. The stored kind picks
 * the wording and the payload fills it in, so both must match; the factories are the only callers
 * of the private constructor and pair them. Nothing here changes the error, so the calls can come
 * in any order and be repeated.
 */
#include "host/host_error.hpp"

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"

namespace kyr::host {

using core::debug_list;
using core::debug_quote;

// Returns a reference, so the fallback is a static that outlives the call; a local string would
// dangle. Kinds without a string payload, such as NotReady or Io, get that shared empty string.
const std::string& HostError::text() const {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : empty;
}

std::string HostError::to_string() const {
  switch (kind_) {
    case Kind::AlreadyShutdown: return "Host is already shutdown";
    // The pointer is dereferenced unchecked: config_error() is the one factory that sets this
    // kind, and it always stores an EnvConfigError. Io and PlatformIncompatible rely on the same
    // pairing.
    case Kind::ConfigError: return fmt::format("Configuration error: {}", config()->to_string());
    case Kind::InvalidNodeId: return fmt::format("Invalid node ID format: {}", text());
    case Kind::DataDirectoryError: return fmt::format("Failed to create data directory: {}", text());
    case Kind::LoggingError: return fmt::format("Failed to initialize logging: {}", text());
    case Kind::RegistryError: return fmt::format("Registry initialization failed: {}", text());
    case Kind::MessageBusError: return fmt::format("Message bus initialization failed: {}", text());
    case Kind::ModuleNotFound: return fmt::format("Module not found: {}", text());
    case Kind::ModuleLoadError: return fmt::format("Module load error: {}", text());
    case Kind::DependencyError: return fmt::format("Dependency validation failed: {}", text());
    case Kind::NotReady: return "Host not ready";
    case Kind::Io: return fmt::format("IO error: {}", io_error()->to_string());
    case Kind::OperationFailed: return fmt::format("Operation failed: {}", text());
    case Kind::PlatformIncompatible:
      return fmt::format("Platform incompatible: module requires {}, cluster has {}",
                         debug_list(platforms()->module_platforms), debug_list(platforms()->cluster_platforms));
  }
  // Each enumerator returns above, so this only gives the function a value after the switch. A new
  // kind without a case would display as an empty string.
  return {};
}

std::string HostError::debug_string() const {
  const auto with_text = [this](std::string_view name) { return fmt::format("{}({})", name, debug_quote(text())); };
  switch (kind_) {
    case Kind::AlreadyShutdown: return "AlreadyShutdown";
    case Kind::ConfigError: return fmt::format("ConfigError({})", config()->debug_string());
    case Kind::InvalidNodeId: return with_text("InvalidNodeId");
    case Kind::DataDirectoryError: return with_text("DataDirectoryError");
    case Kind::LoggingError: return with_text("LoggingError");
    case Kind::RegistryError: return with_text("RegistryError");
    case Kind::MessageBusError: return with_text("MessageBusError");
    case Kind::ModuleNotFound: return with_text("ModuleNotFound");
    case Kind::ModuleLoadError: return with_text("ModuleLoadError");
    case Kind::DependencyError: return with_text("DependencyError");
    case Kind::NotReady: return "NotReady";
    case Kind::Io: return fmt::format("Io({})", io_error()->debug_string());
    case Kind::OperationFailed: return with_text("OperationFailed");
    case Kind::PlatformIncompatible:
      // Doubled braces are fmt's escape for one literal brace; the single pairs take the lists.
      return fmt::format("PlatformIncompatible {{ module_platforms: {}, cluster_platforms: {} }}",
                         debug_list(platforms()->module_platforms), debug_list(platforms()->cluster_platforms));
  }
  return {};
}

// Asks the payload rather than the kind. Text kinds have no cause, as their message is already
// part of to_string().
std::optional<std::string> HostError::source() const {
  if (const auto* c = config()) return c->to_string();
  if (const auto* io = io_error()) return io->to_string();
  return std::nullopt;
}

core::ErrorChain HostError::to_chain() const {
  core::ErrorChain chain(to_string());
  // An Io error whose inner text is "denied" gives "IO error: denied" caused by "denied".
  if (auto s = source()) chain.caused_by(std::move(*s));
  return chain;
}

}  // namespace kyr::host
