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

  static TransportError connection_failed(std::string m) {
    if (m == "Connection closed") return connection_closed();
    return {Kind::ConnectionFailed, std::move(m)};
  }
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
  // The request was written, then the connection went: the peer may have run it.
  static TransportError connection_closed() {
    TransportError e{Kind::ConnectionFailed, std::string("Connection closed")};  // NOLINT
    e.sent_ = true;
    return e;
  }
  // A request that waited its turn on a connection that went before it was written.
  static TransportError dropped_unsent(std::string m) {
    TransportError e{Kind::ConnectionFailed, std::move(m)};
    e.dropped_unsent_ = true;
    return e;
  }
  // The transport's own per-node breaker refused the request: nothing was tried, so it
  // says nothing new about the node.
  static TransportError breaker_open(std::string m) {
    TransportError e{Kind::ConnectionFailed, std::move(m)};
    e.breaker_refused_ = true;
    return e;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string to_string() const;
  // The diagnostic form: the variant's name, then its payload in parentheses, e.g.
  // ConnectionFailed("refused"), MessageTooLarge(17), PeerNotFound(NodeId("node-1")).
  [[nodiscard]] std::string debug_string() const;
  // A failure before the request was written (connect, handshake, a refused or unknown
  // peer): the peer cannot have seen it. A connection closed after the request went out
  // counts as sent.
  [[nodiscard]] bool failed_before_sending() const;
  [[nodiscard]] bool refused_by_breaker() const { return breaker_refused_; }
  [[nodiscard]] bool dropped_before_sending() const { return dropped_unsent_; }

 private:
  TransportError(Kind kind, std::variant<std::monostate, std::string, std::uint64_t> payload)
      : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<std::monostate, std::string, std::uint64_t> payload_;
  bool sent_ = false;
  bool breaker_refused_ = false;
  bool dropped_unsent_ = false;
};

template <class T>
using TransportResult = std::expected<T, TransportError>;

}  // namespace kyr::core::mesh
