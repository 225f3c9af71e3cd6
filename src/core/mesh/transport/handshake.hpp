#pragma once
// The text preamble of every mesh connection: the client's line
// "HANDSHAKE:{node id}:{channel}\n" and the server's 14-byte "HANDSHAKE_ACK\n".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyr::core::mesh {

enum class Channel : std::uint8_t { App, Raft };

[[nodiscard]] std::string_view channel_name(Channel channel);

inline constexpr std::string_view kHandshakePrefix = "HANDSHAKE:";
inline constexpr std::string_view kHandshakeAck = "HANDSHAKE_ACK\n";
// The longest line the server takes, newline included.
inline constexpr std::size_t kMaxHandshakeLine = 1024;

[[nodiscard]] std::string handshake_line(std::string_view node_id, Channel channel);

struct ParsedHandshake {
  std::string node_id;
  Channel channel = Channel::App;
  bool operator==(const ParsedHandshake&) const = default;
};

// Reads one received line (newline included, as read). None when the line is shorter
// than the prefix or does not begin with it. The node id is what stands before the last
// ":" when "app" or "raft" follows it, else the whole rest (so ids may hold ":").
[[nodiscard]] std::optional<ParsedHandshake> parse_handshake_line(std::string_view line);

// The DNS name a node certificate carries for its node.
[[nodiscard]] std::string node_dns_name(std::string_view node_id);

}  // namespace kyr::core::mesh
