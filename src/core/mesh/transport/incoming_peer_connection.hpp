/*
 * Implements PeerConnection with fixed answers: queries report a connected, secure, reused peer,
 * while sending and receiving fail with connection_failed. The node id, address and creation time
 * are set by the constructor and not changed afterwards. Code that needs to move bytes can use
 * is_incoming_stub to tell such an object from other connections, since state() does not reveal
 * the difference.
 */
#pragma once
// The pool's stand-in for a connection a peer opened to this node: it says the peer
// exists and where it is, and carries no traffic (replies travel on the accepted socket).
#include <fmt/format.h>

#include <chrono>

#include "core/mesh/transport/peer_connection.hpp"

namespace kyr::core::mesh {

class IncomingPeerConnection final : public PeerConnection {
 public:
  IncomingPeerConnection(std::string node_id, Endpoint addr)
      : node_id_(std::move(node_id)), addr_(std::move(addr)), created_at_(std::chrono::steady_clock::now()) {}

  [[nodiscard]] std::string debug_string() const override {
    // The creation time is printed as the steady clock's raw tick count, which orders events but
    // is not a calendar time.
    return fmt::format("IncomingPeerConnection {{ node_id: \"{}\", addr: {}:{}, created_at: {} }}", node_id_,
                       addr_.address().to_string(), addr_.port(), created_at_.time_since_epoch().count());
  }
  [[nodiscard]] std::string node_id() const override { return node_id_; }
  [[nodiscard]] ConnectionState state() const override { return ConnectionState::Connected; }
  [[nodiscard]] Endpoint addr() const override { return addr_; }
  [[nodiscard]] bool is_secure() const override { return true; }
  [[nodiscard]] std::optional<std::string> peer_identity() const override { return node_id_; }
  [[nodiscard]] bool is_reused() const override { return true; }
  void mark_reused() override {}
  // The failure comes back as a value when the awaitable is awaited; nothing is thrown.
  boost::asio::awaitable<TransportResult<void>> send(std::span<const std::uint8_t>) override {
    co_return std::unexpected(TransportError::connection_failed("Cannot send on incoming connection stub"));
  }
  boost::asio::awaitable<TransportResult<void>> send(std::span<const std::uint8_t> head,
                                                     std::span<const std::uint8_t>) override {
    // Delegates so that both overloads report the same error; neither buffer is read.
    return send(head);
  }
  boost::asio::awaitable<TransportResult<std::size_t>> receive_bytes(std::span<std::uint8_t>) override {
    co_return std::unexpected(TransportError::connection_failed("Cannot receive on incoming connection stub"));
  }
  boost::asio::awaitable<void> close() override { co_return; }
  [[nodiscard]] std::shared_ptr<AsyncMutex<>> request_lock() const override { return request_lock_; }
  [[nodiscard]] std::shared_ptr<ReplyTurns> reply_turns() const override { return reply_turns_; }
  void abandon() override {}

 private:
  std::string node_id_;
  Endpoint addr_;
  std::chrono::steady_clock::time_point created_at_;
  // Every stub creates its own lock and turns, so the accessors return non-null pointers, and a
  // holder's copy stays valid after the stub is gone.
  std::shared_ptr<AsyncMutex<>> request_lock_ = std::make_shared<AsyncMutex<>>();
  std::shared_ptr<ReplyTurns> reply_turns_ = std::make_shared<ReplyTurns>();
};

// The pointer form of dynamic_cast yields null for other connection types, where the reference
// form would throw.
[[nodiscard]] inline bool is_incoming_stub(const PeerConnection& connection) {
  return dynamic_cast<const IncomingPeerConnection*>(&connection) != nullptr;
}

}  // namespace kyr::core::mesh
