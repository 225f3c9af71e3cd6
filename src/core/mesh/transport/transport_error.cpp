/*
 * Turns a TransportError into text for messages and for diagnostics, and judges whether the peer
 * can have seen the failed request. Both renderings switch on kind_ and read payload_ through
 * get_if, so a payload of another type gives an empty string or 0 instead of throwing. The
 * judgement rests on the kind and, for a failed connection, on the flag set when the error was
 * built.
 */
#include "core/mesh/transport/transport_error.hpp"

#include <fmt/format.h>

#include "core/formats/debug_format.hpp"

namespace kyr::core::mesh {

std::string TransportError::to_string() const {
  auto text = [this] {
    const auto* s = std::get_if<std::string>(&payload_);
    return s != nullptr ? *s : std::string();
  };
  switch (kind_) {
    case Kind::ConnectionFailed: return fmt::format("Connection failed: {}", text());
    case Kind::Tls: return fmt::format("TLS error: {}", text());
    case Kind::Serialization: return fmt::format("Serialization error: {}", text());
    case Kind::Network: return fmt::format("Network error: {}", text());
    case Kind::ConnectionLimitExceeded: return "Connection limit exceeded";
    case Kind::RateLimitExceeded: return "Rate limit exceeded";
    case Kind::MessageTooLarge: {
      const auto* n = std::get_if<std::uint64_t>(&payload_);
      return fmt::format("Message too large: {} bytes", n != nullptr ? *n : 0);
    }
    case Kind::PeerNotFound: return fmt::format("Peer not found: {}", text());
    case Kind::Timeout: return "Timeout occurred";
    case Kind::Shutdown: return "Transport shutdown";
    case Kind::InvalidMessageFormat: return "Invalid message format";
    case Kind::Io: return fmt::format("IO error: {}", text());
  }
  return {};
}

std::string TransportError::debug_string() const {
  const auto* s = std::get_if<std::string>(&payload_);
  const auto quoted = [&](std::string_view name) {
    return fmt::format("{}({})", name, debug_quote(s != nullptr ? *s : std::string()));
  };
  switch (kind_) {
    case Kind::ConnectionFailed: return quoted("ConnectionFailed");
    // The printed name can differ from the enumerator: Tls prints as TlsError and
    // InvalidMessageFormat as InvalidMessage.
    case Kind::Tls: return quoted("TlsError");
    case Kind::Serialization: return quoted("SerializationError");
    case Kind::Network: return quoted("NetworkError");
    case Kind::ConnectionLimitExceeded: return "ConnectionLimitExceeded";
    case Kind::RateLimitExceeded: return "RateLimitExceeded";
    case Kind::MessageTooLarge: {
      const auto* n = std::get_if<std::uint64_t>(&payload_);
      return fmt::format("MessageTooLarge({})", n != nullptr ? *n : 0);
    }
    case Kind::PeerNotFound: return fmt::format("PeerNotFound(NodeId({}))", debug_quote(s != nullptr ? *s : ""));
    case Kind::Timeout: return "Timeout";
    case Kind::Shutdown: return "Shutdown";
    case Kind::InvalidMessageFormat: return "InvalidMessage";
    // Only the error's text is kept.
    case Kind::Io: return quoted("Io");
  }
  return {};
}

bool TransportError::failed_before_sending() const {
  switch (kind_) {
    case Kind::Tls:
    case Kind::PeerNotFound:
    case Kind::ConnectionLimitExceeded: return true;
    // connection_closed() sets sent_, and connection_failed("Connection closed") is routed to it
    // by its text. Errors from breaker_open() and dropped_unsent() leave the flag clear and so
    // count as unsent.
    case Kind::ConnectionFailed: return !sent_;
    // False means "not known to be unsent": a timeout or network error, for example, can come
    // after bytes have gone out.
    default: return false;
  }
}

}  // namespace kyr::core::mesh
