#pragma once
// The client's side of the admin handshake: ClientHello, the ServerChallenge it
// answers, the signed ClientResponse and the AuthResult. The pieces are separate so a
// test can build messages with chosen times, nonces and signatures.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/admin_connection.hpp"
#include "cli/client_error.hpp"
#include "core/rbac/handshake_payload.hpp"
#include "core/security/crypto_ed25519.hpp"

namespace kyr::cli {

struct ServerChallenge {
  std::vector<std::uint8_t> challenge;
  std::vector<std::uint8_t> server_nonce;
  std::vector<std::uint8_t> client_nonce;  // as the host echoed it
  std::int64_t server_time = 0;
};

struct AuthResult {
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> role;
};

// {"client_nonce", "client_time", "public_key", "type": "ClientHello"} and a line feed.
[[nodiscard]] std::string client_hello_line(std::string_view public_key_hex, std::span<const std::uint8_t> client_nonce,
                                            std::uint64_t client_time);
// {"signature", "type": "ClientResponse"} and a line feed.
[[nodiscard]] std::string client_response_line(std::span<const std::uint8_t> signature);

// Reads a ServerChallenge line (without its line feed). Protocol for anything else,
// including a challenge or server nonce that is not 32 bytes.
[[nodiscard]] ClientResult<ServerChallenge> parse_server_challenge(std::string_view line);
// Reads an AuthResult line (without its line feed).
[[nodiscard]] ClientResult<AuthResult> parse_auth_result(std::string_view line);

// The host's refusal when `line` is a refused AuthResult (Refused, with the host's text),
// which the host may send in place of any of its handshake lines; none otherwise.
[[nodiscard]] std::optional<ClientError> refusal_of(std::string_view line);

// The host refuses a connection it cannot take now with this text; trying again a moment
// later may succeed.
inline constexpr std::string_view kConnectionRateRefusal = "Too many new admin connections per second";

// What the client signs.
using core::rbac::handshake_payload;

// Signs the payload of `challenge` with the client nonce and time the hello carried.
[[nodiscard]] core::security::Ed25519Signature sign_challenge(const core::security::Ed25519SigningKey& key,
                                                              const ServerChallenge& challenge,
                                                              std::span<const std::uint8_t> client_nonce,
                                                              std::uint64_t client_time);

// Milliseconds since the Unix epoch by the wall clock.
[[nodiscard]] std::uint64_t unix_time_ms();

// The whole handshake with a fresh 16-byte nonce and the current time. Refused (with
// the host's error text) when the host says no, at whichever step, even when a write
// found the connection already closed behind the refusal; Io when the host closes the
// connection without a word, which it does for malformed or skewed messages.
[[nodiscard]] ClientResult<AuthResult> perform_handshake(AdminConnection& connection,
                                                         const core::security::Ed25519SigningKey& key);

}  // namespace kyr::cli
