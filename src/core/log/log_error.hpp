#pragma once
// Errors of the logging facade.
#include <cstdint>
#include <string>

namespace kyr::core::log {

class LogError {
 public:
  enum class Kind : std::uint8_t {
    // A process-wide log output is already installed.
    AlreadyInstalled,
    // A level filter text did not parse; the payload says which directive and why.
    InvalidFilter,
  };

  LogError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::string to_string() const;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace kyr::core::log
