#pragma once
// The bytes an operator signs in the admin handshake, built alike by the client that
// signs them and the host that checks them.
#include <cstdint>
#include <span>
#include <vector>

namespace kyr::core::rbac {

// challenge ‖ client nonce ‖ server nonce ‖ client time (8 bytes little-endian) ‖
// server time (8 bytes little-endian, two's complement); no separators.
[[nodiscard]] std::vector<std::uint8_t> handshake_payload(std::span<const std::uint8_t> challenge,
                                                          std::span<const std::uint8_t> client_nonce,
                                                          std::span<const std::uint8_t> server_nonce,
                                                          std::uint64_t client_time, std::int64_t server_time);

}  // namespace kyr::core::rbac
