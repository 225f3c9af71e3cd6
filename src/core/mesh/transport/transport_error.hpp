#pragma once
// The mesh transport's error.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace kyr::core::mesh {

class TransportError {
 public:
  enum class Kind {
    ConnectionFailed,
    Tls,
    Serialization,
    Network,
    ConnectionLimitExceeded,
    RateLimitExceeded,
    MessageTooLarge,
    PeerNotFound,
    Timeout,
    Shutdown,
    InvalidMessageFormat,
    Io,
  };

  static TransportError connection_failed(std::string m) { return {Kind::ConnectionFailed, std::move(m)}; }
  static TransportError tls(std::string m) { return {Kind::Tls, std::move(m)}; }
  static TransportError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }
  static TransportError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static TransportError connection_limit_exceeded() { return {Kind::ConnectionLimitExceeded, {}}; }
  static TransportError rate_limit_exceeded() { return {Kind::RateLimitExceeded, {}}; }
  static TransportError message_too_large(std::uint64_t bytes) { return {Kind::MessageTooLarge, bytes}; }
  static TransportError peer_not_found(std::string peer) { return {Kind::PeerNotFound, std::move(peer)}; }
  static TransportError timeout() { return {Kind::Timeout, {}}; }
  static TransportError shutdown() { return {Kind::Shutdown, {}}; }
  static TransportError invalid_message_format() { return {Kind::InvalidMessageFormat, {}}; }
  static TransportError io(std::string m) { return {Kind::Io, std::move(m)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const;
  // The diagnostic form: the variant's name, then its payload in parentheses, e.g.
  // ConnectionFailed("refused"), MessageTooLarge(17), PeerNotFound(NodeId("node-1")).
  [[nodiscard]] std::string debug_string() const;
  // A failure before the request was written (connect, handshake, a refused or unknown
  // peer): the peer cannot have seen it. "Connection closed" is also what a read reports
  // after the request went out, so it counts as sent.
  [[nodiscard]] bool failed_before_sending() const;

 private:
  TransportError(Kind kind, std::variant<std::monostate, std::string, std::uint64_t> payload)
      : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<std::monostate, std::string, std::uint64_t> payload_;
};

template <class T>
using TransportResult = std::expected<T, TransportError>;

}  // namespace kyr::core::mesh
