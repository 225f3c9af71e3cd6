#pragma once
// The error of manifest reading and validation.
#include <string>
#include <system_error>
#include <variant>

#include "core/formats/semver.hpp"
#include "core/formats/toml/error.hpp"

namespace kyr::core::tarn {

class TarnError {
 public:
  enum class Kind {
    NotImplemented,
    ParseError,       // text
    ValidationError,  // `message`
    TypeError,        // text
    IoError,          // an input/output error
    TomlError,        // a TOML reading error
    SemverError,      // a semantic-version error
  };

  static TarnError not_implemented() { return TarnError(Kind::NotImplemented, std::monostate{}); }
  static TarnError parse_error(std::string text) { return TarnError(Kind::ParseError, std::move(text)); }
  static TarnError validation_error(std::string message) {
    return TarnError(Kind::ValidationError, std::move(message));
  }
  static TarnError type_error(std::string text) { return TarnError(Kind::TypeError, std::move(text)); }
  static TarnError io_error(std::error_code code) { return TarnError(Kind::IoError, code); }
  static TarnError toml_error(toml::TomlError error) { return TarnError(Kind::TomlError, std::move(error)); }
  static TarnError semver_error(semver::SemverError error) { return TarnError(Kind::SemverError, std::move(error)); }

  Kind kind;

  // The payload of ParseError and TypeError, the `message` of ValidationError;
  // empty for the other kinds.
  [[nodiscard]] const std::string& text() const;
  [[nodiscard]] const std::error_code* io() const { return std::get_if<std::error_code>(&payload_); }
  [[nodiscard]] const toml::TomlError* toml() const { return std::get_if<toml::TomlError>(&payload_); }
  [[nodiscard]] const semver::SemverError* semver() const { return std::get_if<semver::SemverError>(&payload_); }

  // "Parse error: ...", "Validation error: ...", ...
  [[nodiscard]] std::string to_string() const;
  // ParseError("..."), ValidationError { message: "..." }, ...: the form that the
  // type-language reader embeds in its own reading errors.
  [[nodiscard]] std::string debug_string() const;

 private:
  using Payload = std::variant<std::monostate, std::string, std::error_code, toml::TomlError, semver::SemverError>;
  TarnError(Kind k, Payload payload) : kind(k), payload_(std::move(payload)) {}

  Payload payload_;
};

}  // namespace kyr::core::tarn
