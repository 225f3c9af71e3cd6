/*
 * Turns a LogError into display text; only the InvalidFilter message includes the stored detail.
 */
#include "core/log/log_error.hpp"

namespace kyr::core::log {

std::string LogError::to_string() const {
  switch (kind_) {
    case Kind::AlreadyInstalled:
      return "a log output is already installed";
    case Kind::InvalidFilter:
      return "invalid log filter: " + detail_;
  }
  return {};
}

}  // namespace kyr::core::log
