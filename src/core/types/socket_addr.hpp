#pragma once
// An IP socket address (IPv4, or IPv6 with its scope id) and port, with its usual text
// form: 127.0.0.1:11753, [::1]:7000, [fe80::1%2]:7000.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyr::core {

struct SocketAddr {
  boost::asio::ip::address address;  // an IPv6 address carries its scope id
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only; never set from text

  static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);

  // The standard notation and nothing else: a dotted-quad IPv4 address, a colon and a
  // decimal port; or an IPv6 address in square brackets, optionally with a percent sign
  // and a decimal scope id inside them, a colon and a decimal port. Host names, a
  // missing port and trailing characters are refused.
  [[nodiscard]] static std::optional<SocketAddr> parse(std::string_view text);

  // The usual text form; the scope id is written only when it is not zero.
  [[nodiscard]] std::string to_string() const;

  // Family, address, port and, for IPv6, flow information and scope id.
  friend bool operator==(const SocketAddr& a, const SocketAddr& b) {
    return a.address == b.address && a.port == b.port && a.flowinfo == b.flowinfo;
  }
};

// A decimal unsigned integer by the host's integer rule: optionally one leading '+',
// then digits only. Fails with the integer-parse texts "cannot parse integer from empty
// string", "invalid digit found in string" or "number too large to fit in target type".
[[nodiscard]] std::optional<std::string> parse_unsigned(std::string_view text, std::uint64_t max,
                                                        std::uint64_t& out);

}  // namespace kyr::core
