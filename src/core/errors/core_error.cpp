#include "core/errors/core_error.hpp"

#include <cassert>
#include <limits>

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"
#include "core/common/duration_format.hpp"

namespace kyr::core {

namespace {

class TextError {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::string to_string() const { return text_; }

 private:
  std::string text_;
};

// The factories pair each kind with its payload type, so the lookup cannot miss.
template <class P, class V>
const P& payload_as(const V& payload) {
  const P* p = std::get_if<P>(&payload);
  assert(p != nullptr);
  return *p;
}

}  // namespace

CoreError CoreError::module(ModuleId module, std::string error) {
  return CoreError::module(std::move(module), TextError(std::move(error)));
}

std::string CoreError::quoted(std::string_view text) { return debug_quote(text); }

std::string_view CoreError::text() const {
  const auto* s = std::get_if<std::string>(&payload_);
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

double CoreError::percent_over(std::uint64_t value, std::uint64_t bound) {
  // Subtract on the unsigned values first: converting to floating point before
  // subtracting would lose the difference of large neighbouring values.
  if (value <= bound) return 0.0;
  if (bound == 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(value - bound) / static_cast<double>(bound) * 100.0;
}

std::string CoreError::to_string() const {
  const auto& p = payload_;
  switch (kind_) {
    case Kind::Init: return fmt::format("Initialization failed: {}", text());
    case Kind::Configuration: return fmt::format("Configuration error: {}", text());
    case Kind::ModuleLoad: return fmt::format("Module load failed: {}", text());
    case Kind::MessageHandler: {
      const auto& e = payload_as<MessageHandler>(p);
      return fmt::format("Message handler failed: {} in {} - {}", e.topic, e.module.to_string(), e.reason);
    }
    case Kind::Security: {
      const auto& e = payload_as<Security>(p);
      return fmt::format("Security violation in {}: {}", e.module.to_string(), e.violation);
    }
    case Kind::Capability: {
      const auto& e = payload_as<Capability>(p);
      return fmt::format("Capability violation in {}: requested '{}', declared {}", e.module.to_string(),
                         e.requested, debug_list(e.declared));
    }
    case Kind::Timeout: {
      const auto& e = payload_as<Timeout>(p);
      return fmt::format("Timeout after {} during {}: {}", format_duration_short(e.duration), e.operation,
                         e.context);
    }
    case Kind::ServiceUnavailable: {
      const auto& e = payload_as<ServiceUnavailable>(p);
      return fmt::format("Service '{}' unavailable: {}", e.service, e.reason);
    }
    case Kind::Registry: return fmt::format("Registry error: {}", text());
    case Kind::Communication: return fmt::format("Communication error: {}", text());
    case Kind::NoRoute: return fmt::format("No route available: {}", text());
    case Kind::Runtime: return fmt::format("Runtime error: {}", text());
    case Kind::Module: {
      const auto& e = payload_as<Module>(p);
      return fmt::format("Module {} error: {}", e.module.to_string(), e.error->to_string());
    }
    case Kind::ABIMissing: {
      const auto& e = payload_as<ABIMissing>(p);
      return fmt::format("ABI validation failed: Function '{}' missing - {}", e.function, e.details);
    }
    case Kind::ABIVersionMismatch: {
      const auto& e = payload_as<ABIVersionMismatch>(p);
      return fmt::format(
          "ABI version mismatch: runtime v{} vs module v{} - Module was compiled with incompatible ABI version",
          e.expected, e.found);
    }
    case Kind::ABISizeMismatch: {
      const auto& e = payload_as<ABISizeMismatch>(p);
      return fmt::format(
          "ABI struct size mismatch for {}: expected {} bytes, found {} bytes - Likely compiled on "
          "different architecture or with different compiler",
          e.struct_name, e.expected, e.found);
    }
    case Kind::MemoryLimit: {
      const auto& e = payload_as<MemoryLimit>(p);
      return fmt::format("Memory limit exceeded: limit {} bytes, current {} bytes ({:.1f}% over)", e.limit,
                         e.current, percent_over(e.current, e.limit));
    }
    case Kind::SignatureInvalid:
      return fmt::format("Invalid module signature: {}", payload_as<SignatureInvalid>(p).reason);
    case Kind::InvalidKey: return fmt::format("Invalid key: {}", text());
    case Kind::UnexpectedResponse: return "Unexpected response type from operation";
    case Kind::PermissionDenied: return fmt::format("Permission denied: {}", text());
    case Kind::ResourceExhaustion: {
      const auto& e = payload_as<ResourceExhaustion>(p);
      return fmt::format("Resource exhaustion: {} limit exceeded ({} ops/sec)", e.resource, e.limit);
    }
    case Kind::Serialization: return fmt::format("Serialization error: {}", text());
    case Kind::Deserialization: return fmt::format("Deserialization error: {}", text());
    case Kind::InputValidation: {
      const auto& e = payload_as<InputValidation>(p);
      return fmt::format("Input validation failed for '{}': {}", e.field, e.reason);
    }
    case Kind::RequestTooLarge: {
      const auto& e = payload_as<RequestTooLarge>(p);
      return fmt::format("Request size {} bytes exceeds maximum {} bytes ({:.1f}% over limit)", e.size,
                         e.max_size, percent_over(e.size, e.max_size));
    }
    case Kind::InvalidPath: {
      const auto& e = payload_as<InvalidPath>(p);
      return fmt::format("Invalid path '{}': {}", e.path, e.reason);
    }
    case Kind::RateLimitExceeded:
      return fmt::format("Rate limit exceeded: {}", payload_as<RateLimitExceeded>(p).message);
    case Kind::InvalidStateTransition: {
      const auto& e = payload_as<InvalidStateTransition>(p);
      return fmt::format("Invalid state transition: {} -> {}", e.from, e.to);
    }
    case Kind::CapabilityNotDeclared: return fmt::format("Capability not declared: {}", text());
    case Kind::InvalidPlacement: return fmt::format("Placement constraint validation failed: {}", text());
    case Kind::InvalidTarget: return fmt::format("Invalid message target: {}", text());
    case Kind::EndpointNotFound: return fmt::format("Dynamic endpoint not found: {}", text());
    case Kind::EndpointExpired: return fmt::format("Dynamic endpoint expired: {}", text());
    case Kind::NodeUnreachable: return fmt::format("Node hosting endpoint is unreachable: {}", text());
    case Kind::CapabilityDenied: return fmt::format("Capability denied: {}", text());
  }
  return "Unknown core error";  // only reachable through a corrupted kind byte
}

std::string CoreError::debug_string() const {
  const auto& p = payload_;
  const auto tuple = [this](std::string_view name) { return fmt::format("{}({})", name, debug_quote(text())); };
  switch (kind_) {
    case Kind::Init: return tuple("Init");
    case Kind::Configuration: return tuple("Configuration");
    case Kind::ModuleLoad: return tuple("ModuleLoad");
    case Kind::MessageHandler: {
      const auto& e = payload_as<MessageHandler>(p);
      return fmt::format("MessageHandler {{ topic: {}, module: {}, reason: {} }}", debug_quote(e.topic),
                         e.module.debug_string(), debug_quote(e.reason));
    }
    case Kind::Security: {
      const auto& e = payload_as<Security>(p);
      return fmt::format("Security {{ module: {}, violation: {}, context: {} }}", e.module.debug_string(),
                         debug_quote(e.violation), e.context->debug_string());
    }
    case Kind::Capability: {
      const auto& e = payload_as<Capability>(p);
      return fmt::format("Capability {{ module: {}, requested: {}, declared: {} }}", e.module.debug_string(),
                         debug_quote(e.requested), debug_list(e.declared));
    }
    case Kind::Timeout: {
      const auto& e = payload_as<Timeout>(p);
      return fmt::format("Timeout {{ operation: {}, duration: {}, context: {} }}", debug_quote(e.operation),
                         format_duration_short(e.duration), debug_quote(e.context));
    }
    case Kind::ServiceUnavailable: {
      const auto& e = payload_as<ServiceUnavailable>(p);
      return fmt::format("ServiceUnavailable {{ service: {}, reason: {} }}", debug_quote(e.service),
                         debug_quote(e.reason));
    }
    case Kind::Registry: return tuple("Registry");
    case Kind::Communication: return tuple("Communication");
    case Kind::NoRoute: return tuple("NoRoute");
    case Kind::Runtime: return tuple("Runtime");
    case Kind::Module: {
      const auto& e = payload_as<Module>(p);
      return fmt::format("Module {{ module: {}, error: {} }}", e.module.debug_string(), e.error->debug_string());
    }
    case Kind::ABIMissing: {
      const auto& e = payload_as<ABIMissing>(p);
      return fmt::format("ABIMissing {{ function: {}, details: {} }}", debug_quote(e.function),
                         debug_quote(e.details));
    }
    case Kind::ABIVersionMismatch: {
      const auto& e = payload_as<ABIVersionMismatch>(p);
      return fmt::format("ABIVersionMismatch {{ expected: {}, found: {} }}", e.expected, e.found);
    }
    case Kind::ABISizeMismatch: {
      const auto& e = payload_as<ABISizeMismatch>(p);
      return fmt::format("ABISizeMismatch {{ struct_name: {}, expected: {}, found: {} }}",
                         debug_quote(e.struct_name), e.expected, e.found);
    }
    case Kind::MemoryLimit: {
      const auto& e = payload_as<MemoryLimit>(p);
      return fmt::format("MemoryLimit {{ limit: {}, current: {} }}", e.limit, e.current);
    }
    case Kind::SignatureInvalid:
      return fmt::format("SignatureInvalid {{ reason: {} }}", debug_quote(payload_as<SignatureInvalid>(p).reason));
    case Kind::InvalidKey: return tuple("InvalidKey");
    case Kind::UnexpectedResponse: return "UnexpectedResponse";
    case Kind::PermissionDenied: return tuple("PermissionDenied");
    case Kind::ResourceExhaustion: {
      const auto& e = payload_as<ResourceExhaustion>(p);
      return fmt::format("ResourceExhaustion {{ resource: {}, limit: {} }}", debug_quote(e.resource), e.limit);
    }
    case Kind::Serialization: return tuple("Serialization");
    case Kind::Deserialization: return tuple("Deserialization");
    case Kind::InputValidation: {
      const auto& e = payload_as<InputValidation>(p);
      return fmt::format("InputValidation {{ field: {}, reason: {} }}", debug_quote(e.field),
                         debug_quote(e.reason));
    }
    case Kind::RequestTooLarge: {
      const auto& e = payload_as<RequestTooLarge>(p);
      return fmt::format("RequestTooLarge {{ size: {}, max_size: {} }}", e.size, e.max_size);
    }
    case Kind::InvalidPath: {
      const auto& e = payload_as<InvalidPath>(p);
      return fmt::format("InvalidPath {{ path: {}, reason: {} }}", debug_quote(e.path), debug_quote(e.reason));
    }
    case Kind::RateLimitExceeded:
      return fmt::format("RateLimitExceeded {{ message: {} }}",
                         debug_quote(payload_as<RateLimitExceeded>(p).message));
    case Kind::InvalidStateTransition: {
      const auto& e = payload_as<InvalidStateTransition>(p);
      return fmt::format("InvalidStateTransition {{ from: {}, to: {} }}", debug_quote(e.from), debug_quote(e.to));
    }
    case Kind::CapabilityNotDeclared: return tuple("CapabilityNotDeclared");
    case Kind::InvalidPlacement: return tuple("InvalidPlacement");
    case Kind::InvalidTarget: return tuple("InvalidTarget");
    case Kind::EndpointNotFound: return tuple("EndpointNotFound");
    case Kind::EndpointExpired: return tuple("EndpointExpired");
    case Kind::NodeUnreachable: return tuple("NodeUnreachable");
    case Kind::CapabilityDenied: return tuple("CapabilityDenied");
  }
  return "Unknown";  // only reachable through a corrupted kind byte
}

}  // namespace kyr::core
