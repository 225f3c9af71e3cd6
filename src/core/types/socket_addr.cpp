#include "core/types/socket_addr.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace kyr::core {

namespace asio_ip = boost::asio::ip;

SocketAddr SocketAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr{asio_ip::make_address_v4(asio_ip::address_v4::bytes_type{a, b, c, d}), port};
}

std::optional<std::string> parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  if (text.front() == '+') text.remove_prefix(1);
  // A lone sign is a bad digit, not an empty text. Faults are reported in text order.
  if (text.empty()) return "invalid digit found in string";
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return "number too large to fit in target type";
    value = value * 10 + digit;
  }
  out = value;
  return std::nullopt;
}

namespace {

// Digits only (no sign), as the port of the standard notation.
std::optional<std::uint16_t> port_digits(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::uint64_t v = 0;
  if (parse_unsigned(text, 65535, v)) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<asio_ip::address_v4> ipv4(std::string_view text) {
  // inet_pton refuses leading zeros and anything but four decimal octets.
  std::array<char, INET_ADDRSTRLEN + 1> buf{};
  if (text.size() >= buf.size()) return std::nullopt;
  std::memcpy(buf.data(), text.data(), text.size());
  in_addr addr{};
  if (inet_pton(AF_INET, buf.data(), &addr) != 1) return std::nullopt;
  asio_ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &addr, 4);
  return asio_ip::make_address_v4(bytes);
}

std::optional<asio_ip::address_v6> ipv6(std::string_view text, std::uint32_t scope) {
  std::array<char, INET6_ADDRSTRLEN + 1> buf{};
  if (text.size() >= buf.size()) return std::nullopt;
  std::memcpy(buf.data(), text.data(), text.size());
  in6_addr addr{};
  if (inet_pton(AF_INET6, buf.data(), &addr) != 1) return std::nullopt;
  asio_ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &addr, 16);
  return asio_ip::make_address_v6(bytes, scope);
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto inner = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (const auto pct = inner.find('%'); pct != std::string_view::npos) {
      const auto scope_text = inner.substr(pct + 1);
      std::uint64_t v = 0;
      if (scope_text.empty() || scope_text.front() == '+' || parse_unsigned(scope_text, 0xFFFFFFFFULL, v)) {
        return std::nullopt;
      }
      scope = static_cast<std::uint32_t>(v);
      inner = inner.substr(0, pct);
    }
    auto addr = ipv6(inner, scope);
    auto port = port_digits(text.substr(close + 2));
    if (!addr || !port) return std::nullopt;
    return SocketAddr{asio_ip::address(*addr), *port};
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto addr = ipv4(text.substr(0, colon));
  auto port = port_digits(text.substr(colon + 1));
  if (!addr || !port) return std::nullopt;
  return SocketAddr{asio_ip::address(*addr), *port};
}

std::string SocketAddr::to_string() const {
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), port);
  const auto v6 = address.to_v6();
  // Our own text of the bare address: asio would print an interface name for the scope.
  const auto bytes = v6.to_bytes();
  std::array<char, INET6_ADDRSTRLEN> buf{};
  inet_ntop(AF_INET6, bytes.data(), buf.data(), buf.size());
  if (v6.scope_id() != 0) return fmt::format("[{}%{}]:{}", buf.data(), v6.scope_id(), port);
  return fmt::format("[{}]:{}", buf.data(), port);
}

}  // namespace kyr::core
