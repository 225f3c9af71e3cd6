#include "core/tarn/tarn_error.hpp"

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"

namespace kyr::core::tarn {

namespace {

std::string io_display(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string io_debug(const std::error_code& code) {
  return fmt::format("Os {{ code: {}, message: {} }}", code.value(), debug_quote(code.message()));
}

}  // namespace

const std::string& TarnError::text() const {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? *s : empty;
}

std::string TarnError::to_string() const {
  switch (kind) {
    case Kind::NotImplemented: return "Not implemented";
    case Kind::ParseError: return fmt::format("Parse error: {}", text());
    case Kind::ValidationError: return fmt::format("Validation error: {}", text());
    case Kind::TypeError: return fmt::format("Type error: {}", text());
    case Kind::IoError: return fmt::format("IO error: {}", io_display(*io()));
    case Kind::TomlError: return fmt::format("TOML error: {}", toml()->to_string());
    case Kind::SemverError: return fmt::format("Semantic version error: {}", semver()->to_string());
  }
  return {};  // unreachable: every kind is listed above
}

std::string TarnError::debug_string() const {
  switch (kind) {
    case Kind::NotImplemented: return "NotImplemented";
    case Kind::ParseError: return fmt::format("ParseError({})", debug_quote(text()));
    case Kind::ValidationError: return fmt::format("ValidationError {{ message: {} }}", debug_quote(text()));
    case Kind::TypeError: return fmt::format("TypeError({})", debug_quote(text()));
    case Kind::IoError: return fmt::format("IoError({})", io_debug(*io()));
    case Kind::TomlError: return fmt::format("TomlError({})", toml()->debug_string());
    case Kind::SemverError: return fmt::format("SemverError({})", semver()->debug_string());
  }
  return {};  // unreachable: every kind is listed above
}

}  // namespace kyr::core::tarn
