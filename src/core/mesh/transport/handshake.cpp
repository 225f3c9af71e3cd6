/*
 * Builds and parses the text line that opens a connection, and derives a node's DNS name.
 * parse_handshake_line reverses handshake_line, and also accepts repeated prefixes, surrounding
 * white space and a missing channel.
 */
#include "core/mesh/transport/handshake.hpp"

#include <fmt/format.h>

namespace kyr::core::mesh {

namespace {

// White space as Unicode defines it, for the ASCII and Latin-1 range a handshake uses;
// longer sequences are left in place.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view channel_name(Channel channel) { return channel == Channel::Raft ? "raft" : "app"; }

std::string handshake_line(std::string_view node_id, Channel channel) {
  return fmt::format("HANDSHAKE:{}:{}\n", node_id, channel_name(channel));
}

std::optional<ParsedHandshake> parse_handshake_line(std::string_view line) {
  if (line.size() < kHandshakePrefix.size() || !line.starts_with(kHandshakePrefix)) return std::nullopt;
  std::string_view rest = line;
  while (rest.starts_with(kHandshakePrefix)) rest.remove_prefix(kHandshakePrefix.size());
  // Trimming also drops the trailing newline; with it in place, "raft\n" would match neither
  // channel name below.
  rest = trim(rest);
  ParsedHandshake out;
  // Searching from the right keeps colons inside ids: "a:b:raft" gives id "a:b" on Raft, while
  // "a:b" falls through and stays whole.
  const auto colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    const auto channel = rest.substr(colon + 1);
    if (channel == "app" || channel == "raft") {
      out.node_id = std::string(rest.substr(0, colon));
      out.channel = channel == "raft" ? Channel::Raft : Channel::App;
      return out;
    }
  }
  // Without a known channel suffix, the channel keeps its default, App.
  out.node_id = std::string(rest);
  return out;
}

std::string node_dns_name(std::string_view node_id) { return fmt::format("{}.node.kyr.internal", node_id); }

}  // namespace kyr::core::mesh
