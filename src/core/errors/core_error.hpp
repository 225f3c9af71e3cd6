#pragma once
// CoreError: the error type of the core library. Every service, bus, registry and
// runtime operation that can fail returns Result<T>. The display text of each kind
// is part of the system's external behaviour (logged, sent to modules, wrapped by
// callers), so the templates in core_error.cpp must not change.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/result.hpp"
#include "core/types/security_context.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core {

// An error of any displayable type, owned behind an immutable shared handle so that
// it can be copied with the CoreError and read from any thread.
class WrappedError {
 public:
  virtual ~WrappedError() = default;
  [[nodiscard]] virtual std::string to_string() const = 0;
  [[nodiscard]] virtual std::string debug_string() const = 0;
};

class CoreError {
 public:
  // Declaration order is significant: the numeric value is stored and compared.
  enum class Kind : std::uint8_t {
    Init,
    Configuration,
    ModuleLoad,
    MessageHandler,
    Security,
    Capability,
    Timeout,
    ServiceUnavailable,
    Registry,
    Communication,
    NoRoute,
    Runtime,
    Module,
    ABIMissing,
    ABIVersionMismatch,
    ABISizeMismatch,
    MemoryLimit,
    SignatureInvalid,
    InvalidKey,
    UnexpectedResponse,
    PermissionDenied,
    ResourceExhaustion,
    Serialization,
    Deserialization,
    InputValidation,
    RequestTooLarge,
    InvalidPath,
    RateLimitExceeded,
    InvalidStateTransition,
    CapabilityNotDeclared,
    InvalidPlacement,
    InvalidTarget,
    EndpointNotFound,
    EndpointExpired,
    NodeUnreachable,
    CapabilityDenied,
  };

  // Payloads of the kinds with named fields. The kinds carrying one message text keep
  // it as text() instead; UnexpectedResponse carries nothing.
  struct MessageHandler {
    std::string topic;
    ModuleId module;
    std::string reason;
  };
  struct Security {
    ModuleId module;
    std::string violation;
    std::shared_ptr<const SecurityContext> context;  // never null; not displayed
  };
  struct Capability {
    ModuleId module;
    std::string requested;
    std::vector<std::string> declared;
  };
  struct Timeout {
    std::string operation;
    std::chrono::nanoseconds duration;
    std::string context;
  };
  struct ServiceUnavailable {
    std::string service;
    std::string reason;
  };
  struct Module {
    ModuleId module;
    std::shared_ptr<const WrappedError> error;  // never null
  };
  struct ABIMissing {
    std::string function;
    std::string details;
  };
  struct ABIVersionMismatch {
    std::uint32_t expected;
    std::uint32_t found;
  };
  struct ABISizeMismatch {
    std::string struct_name;
    std::uint64_t expected;
    std::uint64_t found;
  };
  struct MemoryLimit {
    std::uint64_t limit;
    std::uint64_t current;
  };
  struct SignatureInvalid {
    std::string reason;
  };
  struct ResourceExhaustion {
    std::string resource;
    std::uint64_t limit;
  };
  struct InputValidation {
    std::string field;
    std::string reason;
  };
  struct RequestTooLarge {
    std::uint64_t size;
    std::uint64_t max_size;
  };
  struct InvalidPath {
    std::string path;
    std::string reason;
  };
  struct RateLimitExceeded {
    std::string message;
  };
  struct InvalidStateTransition {
    std::string from;
    std::string to;
  };

  // Factories, one per kind, named after it.
  static CoreError init(std::string message) { return text_kind(Kind::Init, std::move(message)); }
  static CoreError configuration(std::string message) {
    return text_kind(Kind::Configuration, std::move(message));
  }
  static CoreError module_load(std::string message) {
    return text_kind(Kind::ModuleLoad, std::move(message));
  }
  static CoreError message_handler(std::string topic, ModuleId module, std::string reason) {
    return {Kind::MessageHandler, MessageHandler{std::move(topic), std::move(module), std::move(reason)}};
  }
  static CoreError security(ModuleId module, std::string violation, SecurityContext context) {
    return {Kind::Security, Security{std::move(module), std::move(violation),
                                     std::make_shared<const SecurityContext>(std::move(context))}};
  }
  static CoreError capability(ModuleId module, std::string requested, std::vector<std::string> declared) {
    return {Kind::Capability, Capability{std::move(module), std::move(requested), std::move(declared)}};
  }
  static CoreError timeout(std::string operation, std::chrono::nanoseconds duration, std::string context) {
    return {Kind::Timeout, Timeout{std::move(operation), duration, std::move(context)}};
  }
  static CoreError service_unavailable(std::string service, std::string reason) {
    return {Kind::ServiceUnavailable, ServiceUnavailable{std::move(service), std::move(reason)}};
  }
  static CoreError registry(std::string message) { return text_kind(Kind::Registry, std::move(message)); }
  static CoreError communication(std::string message) {
    return text_kind(Kind::Communication, std::move(message));
  }
  static CoreError no_route(std::string message) { return text_kind(Kind::NoRoute, std::move(message)); }
  static CoreError runtime(std::string message) { return text_kind(Kind::Runtime, std::move(message)); }
  // Wraps any error with a to_string() display text, taking ownership of it.
  template <DisplayError E>
  static CoreError module(ModuleId module, E error) {
    return {Kind::Module, Module{std::move(module), std::make_shared<const Holder<E>>(std::move(error))}};
  }
  // Wraps a bare error text.
  static CoreError module(ModuleId module, std::string error);
  static CoreError abi_missing(std::string function, std::string details) {
    return {Kind::ABIMissing, ABIMissing{std::move(function), std::move(details)}};
  }
  static CoreError abi_version_mismatch(std::uint32_t expected, std::uint32_t found) {
    return {Kind::ABIVersionMismatch, ABIVersionMismatch{expected, found}};
  }
  static CoreError abi_size_mismatch(std::string struct_name, std::uint64_t expected, std::uint64_t found) {
    return {Kind::ABISizeMismatch, ABISizeMismatch{std::move(struct_name), expected, found}};
  }
  static CoreError memory_limit(std::uint64_t limit, std::uint64_t current) {
    return {Kind::MemoryLimit, MemoryLimit{limit, current}};
  }
  static CoreError signature_invalid(std::string reason) {
    return {Kind::SignatureInvalid, SignatureInvalid{std::move(reason)}};
  }
  static CoreError invalid_key(std::string message) { return text_kind(Kind::InvalidKey, std::move(message)); }
  static CoreError unexpected_response() { return {Kind::UnexpectedResponse, std::monostate{}}; }
  static CoreError permission_denied(std::string message) {
    return text_kind(Kind::PermissionDenied, std::move(message));
  }
  static CoreError resource_exhaustion(std::string resource, std::uint64_t limit) {
    return {Kind::ResourceExhaustion, ResourceExhaustion{std::move(resource), limit}};
  }
  static CoreError serialization(std::string message) {
    return text_kind(Kind::Serialization, std::move(message));
  }
  static CoreError deserialization(std::string message) {
    return text_kind(Kind::Deserialization, std::move(message));
  }
  static CoreError input_validation(std::string field, std::string reason) {
    return {Kind::InputValidation, InputValidation{std::move(field), std::move(reason)}};
  }
  static CoreError request_too_large(std::uint64_t size, std::uint64_t max_size) {
    return {Kind::RequestTooLarge, RequestTooLarge{size, max_size}};
  }
  static CoreError invalid_path(std::string path, std::string reason) {
    return {Kind::InvalidPath, InvalidPath{std::move(path), std::move(reason)}};
  }
  static CoreError rate_limit_exceeded(std::string message) {
    return {Kind::RateLimitExceeded, RateLimitExceeded{std::move(message)}};
  }
  static CoreError invalid_state_transition(std::string from, std::string to) {
    return {Kind::InvalidStateTransition, InvalidStateTransition{std::move(from), std::move(to)}};
  }
  static CoreError capability_not_declared(std::string message) {
    return text_kind(Kind::CapabilityNotDeclared, std::move(message));
  }
  static CoreError invalid_placement(std::string message) {
    return text_kind(Kind::InvalidPlacement, std::move(message));
  }
  static CoreError invalid_target(std::string message) {
    return text_kind(Kind::InvalidTarget, std::move(message));
  }
  static CoreError endpoint_not_found(std::string message) {
    return text_kind(Kind::EndpointNotFound, std::move(message));
  }
  static CoreError endpoint_expired(std::string message) {
    return text_kind(Kind::EndpointExpired, std::move(message));
  }
  static CoreError node_unreachable(std::string message) {
    return text_kind(Kind::NodeUnreachable, std::move(message));
  }
  static CoreError capability_denied(std::string message) {
    return text_kind(Kind::CapabilityDenied, std::move(message));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // Whether a failed request may have run where it was sent, for callers deciding on a
  // retry; told by the sender that knows (the mesh router). Not part of the display.
  enum class Delivery : std::uint8_t { Unknown, NotRun, MayHaveRun };
  [[nodiscard]] Delivery delivery() const { return delivery_; }
  void set_delivery(Delivery delivery) { delivery_ = delivery; }
  // The message of a kind that carries one text; empty for the other kinds.
  [[nodiscard]] std::string_view text() const;
  // The payload of a kind with named fields, or null when this error is another kind:
  //   if (auto* t = error.get_if<CoreError::Timeout>()) ...
  template <class P>
  [[nodiscard]] const P* get_if() const {
    return std::get_if<P>(&payload_);
  }

  // The display text.
  [[nodiscard]] std::string to_string() const;
  // The kind's name and its fields, e.g. Runtime("x") or
  // InvalidStateTransition { from: "READY", to: "LOADING" }; for diagnostics only.
  [[nodiscard]] std::string debug_string() const;

  // The percentage shown by MemoryLimit and RequestTooLarge: how far `value` is over
  // `bound`. Not over gives 0; over a bound of 0 gives infinity.
  [[nodiscard]] static double percent_over(std::uint64_t value, std::uint64_t bound);

 private:
  template <class E>
  class Holder final : public WrappedError {
   public:
    explicit Holder(E error) : error_(std::move(error)) {}
    std::string to_string() const override { return error_.to_string(); }
    std::string debug_string() const override {
      if constexpr (requires { { error_.debug_string() } -> std::convertible_to<std::string>; }) {
        return error_.debug_string();
      } else {
        return quoted(error_.to_string());
      }
    }

   private:
    E error_;
  };
  static std::string quoted(std::string_view text);

  using Payload =
      std::variant<std::monostate, std::string, MessageHandler, Security, Capability, Timeout,
                   ServiceUnavailable, Module, ABIMissing, ABIVersionMismatch, ABISizeMismatch,
                   MemoryLimit, SignatureInvalid, ResourceExhaustion, InputValidation,
                   RequestTooLarge, InvalidPath, RateLimitExceeded, InvalidStateTransition>;

  CoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  static CoreError text_kind(Kind kind, std::string message) { return {kind, std::move(message)}; }

  Kind kind_;
  Payload payload_;
  Delivery delivery_ = Delivery::Unknown;
};

template <class T>
using Result = std::expected<T, CoreError>;

}  // namespace kyr::core
