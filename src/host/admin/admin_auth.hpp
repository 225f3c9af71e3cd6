#pragma once
// The admin handshake: the client proves it holds the Ed25519 key it names by signing a
// fresh challenge, and the server decides the session's role from the operator trust
// store. Four JSON lines: ClientHello, ServerChallenge, ClientResponse, AuthResult.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.hpp"
#include "core/common/result.hpp"
#include "core/rbac/trust_store.hpp"
#include "core/types/operator_entry.hpp"
#include "host/admin/admin_line_reader.hpp"
#include "host/admin/admin_session.hpp"

namespace kyr::host {

inline constexpr std::string_view kAirlockAuthTarget = "kyr_host::airlock::auth";

// Largest accepted distance between the client's and the server's clocks, inclusive.
inline constexpr std::uint64_t kMaxClockSkewMs = 300000;
inline constexpr std::size_t kChallengeLen = 32;
using ChallengeBytes = std::array<std::uint8_t, kChallengeLen>;

// Handshake failures are plain texts: the connection logs them and closes.
template <class T>
using AuthResultOf = core::ResultOf<T, std::string>;

struct ClientHello {
  std::vector<std::uint8_t> public_key;  // length checked only with the signature
  std::vector<std::uint8_t> client_nonce;
  std::uint64_t client_time = 0;  // at most 2^63 - 1
};

// The checks of a ClientHello line in their order: "Failed to parse ClientHello: {}",
// "Expected ClientHello", "Missing public_key", "Missing client_nonce",
// "Missing client_time" (absent, not an integer, negative or past 2^63 - 1),
// "Invalid public_key hex: {}", "Invalid client_nonce hex: {}".
[[nodiscard]] AuthResultOf<ClientHello> parse_client_hello(std::string_view line);

// The signature of a ClientResponse line: "Failed to parse ClientResponse: {}",
// "Expected ClientResponse", "Missing signature", "Invalid signature hex: {}".
[[nodiscard]] AuthResultOf<std::vector<std::uint8_t>> parse_client_response(std::string_view line);

struct Challenge {
  ChallengeBytes challenge{};
  ChallengeBytes server_nonce{};
};

// Both from the system's secure random source, the challenge first. Logs debug
// "Generated challenge and server nonce".
[[nodiscard]] AuthResultOf<Challenge> generate_challenge();

// Fails, in this order, with "Client time skew too large: {}ms (max: {}ms)", "Invalid public
// key length: expected 32 bytes, got {}", "Invalid signature length: expected 64 bytes, got
// {}", "Invalid public key: {}". Otherwise whether the signature verifies over the
// handshake payload (core/rbac/handshake_payload.hpp; a mismatch is logged at error level).
[[nodiscard]] AuthResultOf<bool> verify_client_signature(std::span<const std::uint8_t> public_key,
                                                         std::span<const std::uint8_t> challenge,
                                                         std::span<const std::uint8_t> client_nonce,
                                                         std::span<const std::uint8_t> server_nonce,
                                                         std::uint64_t client_time, std::int64_t server_time,
                                                         std::span<const std::uint8_t> signature);

// The ServerChallenge text (keys sorted, no line feed); the client nonce is echoed as
// lower-case hex of its bytes.
[[nodiscard]] std::string server_challenge_text(const Challenge& challenge, std::int64_t server_time,
                                                std::span<const std::uint8_t> client_nonce);

// The AuthResult text: granted with the role, or refused with `error`. A connection the
// server will not serve is told why with one, the line every client reads as a failure
// whichever handshake step it has reached.
[[nodiscard]] std::string auth_result_text(std::optional<core::Role> granted, std::string_view error);

struct HandshakeOptions {
  std::size_t max_line_bytes = kMaxHandshakeLineBytes;
  // Per step: from the start for the hello, from the challenge for the response.
  std::chrono::seconds step_timeout{30};
  // The step timers; the process's steady clock when null.
  std::shared_ptr<core::Clock> clock;
  // The server's clock in milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::int64_t()> wall_clock_ms;
};

// Takes the session's place on the server once the client has proved its key, or says
// why there is none; the handshake refuses the client with that text.
using SessionClaim = std::function<AuthResultOf<void>()>;

// Runs the handshake on an accepted connection. Without a trust store every client that
// signs correctly is Admin; with one, an empty store admits only its configured bootstrap
// key (as the first Admin), and otherwise the store's role decides. The client gets an
// AuthResult for a bad signature, an unknown key, a failed `claim` and success; every
// other failure just ends the handshake with its text. `stop` (may be null) ends a
// waiting handshake with "Server shutting down". `claim` (may be empty) runs just before
// the grant.
[[nodiscard]] boost::asio::awaitable<AuthResultOf<AdminSession>> authenticate_client(
    AdminLineReader& reader, boost::asio::local::stream_protocol::socket& socket,
    std::shared_ptr<core::rbac::TrustStore> trust_store, const HandshakeOptions& options, AdminStopReceiver* stop,
    const SessionClaim& claim = {});

}  // namespace kyr::host
