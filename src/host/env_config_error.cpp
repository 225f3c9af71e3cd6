#include "host/env_config_error.hpp"

#include <cassert>

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"

namespace kyr::host {

using core::debug_quote;

std::string IoError::debug_string() const {
  return fmt::format("IoError {{ code: {}, message: {} }}", code_.value(), debug_quote(message_));
}

const std::string& EnvConfigError::text() const {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : empty;
}

std::string EnvConfigError::to_string() const {
  switch (kind_) {
    case Kind::MissingRequired: return fmt::format("Missing required environment variable: {}", text());
    case Kind::UnknownVariable: {
      const auto* u = unknown_variable();
      assert(u != nullptr);  // the factory pairs the kind with its payload
      return fmt::format(
          "Unknown environment variable: {}\nDid you mean: {}?\n\nSee: doc/concept/ENVIRONMENT_VARIABLES.md", u->var,
          u->suggestion);
    }
    case Kind::InvalidValue: {
      const auto* v = invalid_value();
      assert(v != nullptr);
      return fmt::format("Invalid value for {}: {}\n{}", v->var, v->value, v->reason);
    }
    case Kind::Io: return fmt::format("IO error: {}", io_error()->to_string());
    case Kind::Parse: return fmt::format("Parse error: {}", text());
    case Kind::Validation: return fmt::format("Validation error: {}", text());
  }
  return {};
}

std::string EnvConfigError::debug_string() const {
  switch (kind_) {
    case Kind::MissingRequired: return fmt::format("MissingRequired({})", debug_quote(text()));
    case Kind::UnknownVariable:
      return fmt::format("UnknownVariable {{ var: {}, suggestion: {} }}", debug_quote(unknown_variable()->var),
                         debug_quote(unknown_variable()->suggestion));
    case Kind::InvalidValue:
      return fmt::format("InvalidValue {{ var: {}, value: {}, reason: {} }}", debug_quote(invalid_value()->var),
                         debug_quote(invalid_value()->value), debug_quote(invalid_value()->reason));
    case Kind::Io: return fmt::format("Io({})", io_error()->debug_string());
    case Kind::Parse: return fmt::format("Parse({})", debug_quote(text()));
    case Kind::Validation: return fmt::format("Validation({})", debug_quote(text()));
  }
  return {};
}

}  // namespace kyr::host
