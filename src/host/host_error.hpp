#pragma once
// HostError: the error type of the host layer around the core services.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/common/result.hpp"
#include "host/env_config_error.hpp"
#include "host/io_error.hpp"

namespace kyr::host {

class HostError {
 public:
  // The order is for reading only: nothing stores, sends or compares these values,
  // and to_string() takes the kinds in the same order.
  enum class Kind : std::uint8_t {
    AlreadyShutdown,
    ConfigError,
    InvalidNodeId,
    DataDirectoryError,
    LoggingError,
    RegistryError,
    MessageBusError,
    ModuleNotFound,
    ModuleLoadError,
    DependencyError,
    NotReady,
    Io,
    OperationFailed,
    PlatformIncompatible,
  };

  struct PlatformIncompatible {
    std::vector<std::string> module_platforms;
    std::vector<std::string> cluster_platforms;
  };

  static HostError already_shutdown() { return {Kind::AlreadyShutdown, std::monostate{}}; }
  static HostError config_error(EnvConfigError error) { return {Kind::ConfigError, std::move(error)}; }
  static HostError invalid_node_id(std::string m) { return {Kind::InvalidNodeId, std::move(m)}; }
  static HostError data_directory_error(std::string m) { return {Kind::DataDirectoryError, std::move(m)}; }
  static HostError logging_error(std::string m) { return {Kind::LoggingError, std::move(m)}; }
  static HostError registry_error(std::string m) { return {Kind::RegistryError, std::move(m)}; }
  static HostError message_bus_error(std::string m) { return {Kind::MessageBusError, std::move(m)}; }
  static HostError module_not_found(std::string m) { return {Kind::ModuleNotFound, std::move(m)}; }
  static HostError module_load_error(std::string m) { return {Kind::ModuleLoadError, std::move(m)}; }
  static HostError dependency_error(std::string m) { return {Kind::DependencyError, std::move(m)}; }
  static HostError not_ready() { return {Kind::NotReady, std::monostate{}}; }
  static HostError io(IoError error) { return {Kind::Io, std::move(error)}; }
  static HostError operation_failed(std::string m) { return {Kind::OperationFailed, std::move(m)}; }
  static HostError platform_incompatible(std::vector<std::string> module_platforms,
                                         std::vector<std::string> cluster_platforms) {
    return {Kind::PlatformIncompatible, PlatformIncompatible{std::move(module_platforms), std::move(cluster_platforms)}};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The message of a variant that carries one text; empty otherwise.
  [[nodiscard]] const std::string& text() const;
  [[nodiscard]] const EnvConfigError* config() const { return std::get_if<EnvConfigError>(&payload_); }
  [[nodiscard]] const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  [[nodiscard]] const PlatformIncompatible* platforms() const { return std::get_if<PlatformIncompatible>(&payload_); }

  [[nodiscard]] std::string to_string() const;
  // The variant's name with its payload's debug form: NotReady, InvalidNodeId("x"),
  // PlatformIncompatible { module_platforms: [...], cluster_platforms: [...] }.
  [[nodiscard]] std::string debug_string() const;
  // The display text of the wrapped error (ConfigError, Io), or nothing.
  [[nodiscard]] std::optional<std::string> source() const;

  // This error as the outermost message of a chain, with its source as the cause.
  [[nodiscard]] core::ErrorChain to_chain() const;

 private:
  using Payload = std::variant<std::monostate, std::string, EnvConfigError, IoError, PlatformIncompatible>;
  HostError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

template <class T>
using HostResult = std::expected<T, HostError>;

}  // namespace kyr::host
