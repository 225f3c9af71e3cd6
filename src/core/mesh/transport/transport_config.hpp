#pragma once
// What a transport is built from.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/mesh/transport/peer_connection.hpp"
#include "core/mesh/transport/tls_config.hpp"

namespace kyr::core::mesh {

// Time limits of the transport. The defaults are the production values; tests shorten
// them rather than sleep.
struct TransportTimeouts {
  // An outgoing request from its first byte sent to its reply's last byte read.
  std::chrono::milliseconds request{30000};
  // The server's TLS handshake and its read of the handshake line, each.
  std::chrono::milliseconds tls_handshake{10000};
  std::chrono::milliseconds handshake{10000};
  // The rest of a frame after its type byte.
  std::chrono::milliseconds frame{30000};
  // The retry task's period.
  std::chrono::milliseconds retry_tick{1000};
};

struct TransportConfig {
  std::optional<std::uint64_t> max_connections = 1000;
  std::optional<std::uint64_t> messages_per_second = 50000;
  std::optional<std::uint64_t> burst_capacity = 10000;
  std::optional<std::uint64_t> aux_limit = 50000;  // carried, read by nothing
  std::string node_id;
  std::chrono::milliseconds connect_timeout{10000};
  Endpoint bind_addr;
  TlsContext tls_client_config;
  TlsContext tls_server_config;
  std::uint64_t max_message_size = 1048576;
  std::uint64_t max_large_message_size = 16777216;
  // Plain TCP; allowed only when the listen address and every peer address are loopback.
  bool plaintext = false;
  TransportTimeouts timeouts;
};

}  // namespace kyr::core::mesh
