/*
 * Joins three byte spans and two times into one flat buffer, in a fixed order with nothing in
 * between.
 */
#include "core/rbac/handshake_payload.hpp"

namespace kyr::core::rbac {

namespace {

void append_le(std::vector<std::uint8_t>& out, std::uint64_t value) {
  // Shifting by value makes the bytes independent of the machine's own order: 0x0102 goes out as
  // 02 01 and then six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> handshake_payload(std::span<const std::uint8_t> challenge,
                                            std::span<const std::uint8_t> client_nonce,
                                            std::span<const std::uint8_t> server_nonce, std::uint64_t client_time,
                                            std::int64_t server_time) {
  std::vector<std::uint8_t> out;
  out.reserve(challenge.size() + client_nonce.size() + server_nonce.size() + 16);
  out.insert(out.end(), challenge.begin(), challenge.end());
  out.insert(out.end(), client_nonce.begin(), client_nonce.end());
  out.insert(out.end(), server_nonce.begin(), server_nonce.end());
  append_le(out, client_time);
  // The cast keeps the bit pattern, so -1 becomes eight 0xff bytes.
  append_le(out, static_cast<std::uint64_t>(server_time));
  return out;
}

}  // namespace kyr::core::rbac
