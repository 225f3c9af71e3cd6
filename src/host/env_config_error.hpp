#pragma once
// EnvConfigError: the error of every configuration source of the host (environment,
// .env file, TOML file, master key).
#include <cstdint>
#include <string>
#include <variant>

#include "host/io_error.hpp"

namespace kyr::host {

class EnvConfigError {
 public:
  // The order is for reading only: nothing stores, sends or compares these values,
  // and to_string() takes the kinds in the same order.
  enum class Kind : std::uint8_t { MissingRequired, UnknownVariable, InvalidValue, Io, Parse, Validation };

  struct UnknownVariable {
    std::string var;
    std::string suggestion;
  };
  struct InvalidValue {
    std::string var;
    std::string value;
    std::string reason;
  };

  static EnvConfigError missing_required(std::string var) { return {Kind::MissingRequired, std::move(var)}; }
  static EnvConfigError unknown_variable(std::string var, std::string suggestion) {
    return {Kind::UnknownVariable, UnknownVariable{std::move(var), std::move(suggestion)}};
  }
  static EnvConfigError invalid_value(std::string var, std::string value, std::string reason) {
    return {Kind::InvalidValue, InvalidValue{std::move(var), std::move(value), std::move(reason)}};
  }
  static EnvConfigError io(IoError error) { return {Kind::Io, std::move(error)}; }
  static EnvConfigError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
  static EnvConfigError validation(std::string message) { return {Kind::Validation, std::move(message)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text of MissingRequired (the variable), Parse and Validation; empty otherwise.
  [[nodiscard]] const std::string& text() const;
  [[nodiscard]] const UnknownVariable* unknown_variable() const { return std::get_if<UnknownVariable>(&payload_); }
  [[nodiscard]] const InvalidValue* invalid_value() const { return std::get_if<InvalidValue>(&payload_); }
  [[nodiscard]] const IoError* io_error() const { return std::get_if<IoError>(&payload_); }

  [[nodiscard]] std::string to_string() const;
  // The variant's name and its fields: MissingRequired("KYR_NODE_ID"),
  // UnknownVariable { var: "...", suggestion: "..." }.
  [[nodiscard]] std::string debug_string() const;

 private:
  using Payload = std::variant<std::string, UnknownVariable, InvalidValue, IoError>;
  EnvConfigError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace kyr::host
