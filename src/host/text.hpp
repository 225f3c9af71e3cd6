#pragma once
// Small text helpers shared by the configuration readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::host {

// Removes Unicode White_Space from both ends of UTF-8 text.
[[nodiscard]] std::string_view trim(std::string_view text);

// The Unicode scalar values of UTF-8 text (invalid bytes each count as one value).
[[nodiscard]] std::vector<std::uint32_t> code_points(std::string_view text);

// Levenshtein distance counted in Unicode scalar values.
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);

// An Ed25519 public key as 64 hexadecimal digits (either case), in the lower-case
// form the admin handshake matches operators by; none for any other text.
[[nodiscard]] std::optional<std::string> parse_public_key_hex(std::string_view text);

// Why parse_public_key_hex refused a text.
inline constexpr std::string_view kPublicKeyHexReason = "expected 64 hexadecimal characters (an Ed25519 public key)";

}  // namespace kyr::host
