#pragma once
// Web session tokens: a signed, self-contained text naming an operator, the operator's
// role and a validity period, so that nothing about issued tokens is stored. The text
// is base64url(payload JSON) "." base64url(HMAC-SHA256(secret, first part)), both
// without padding; the payload is {"sub","role","iat","exp","sid"} in that order.
//
// Checking a token re-reads the operator's role in the trust store, so a token stops
// working when it expires, when its operator is removed and when the role changes.
// Neither operation logs the token or the secret.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/rbac/trust_store.hpp"

namespace kyr::core::rbac {

// The log target of session validation (it serves the system module's topic).
inline constexpr std::string_view kSessionLogTarget = "kyr_host::sys::module";

struct SessionTokenPayload {
  std::string sub;   // the operator's public key text
  std::string role;  // "Viewer", "Operator" or "Admin"
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::string sid;  // random version-4 UUID, lower-case hyphenated

  bool operator==(const SessionTokenPayload&) const = default;
};

// Whole seconds since the Unix epoch on the wall clock, 0 before it.
[[nodiscard]] std::int64_t unix_now_secs();

// The token for `sub` with `role`, issued now and good for `lifetime_secs` (an expiry
// past the largest time stays at the largest). Fails only when the secure random
// source does, with a text saying so. Safe from any thread.
[[nodiscard]] std::expected<std::string, std::string> create_web_session_token(std::string_view sub,
                                                                               std::string_view role,
                                                                               std::span<const std::uint8_t> secret,
                                                                               std::uint64_t lifetime_secs);
// The same, issued at `now_secs` (for callers with their own clock).
[[nodiscard]] std::expected<std::string, std::string> create_web_session_token_at(
    std::string_view sub, std::string_view role, std::span<const std::uint8_t> secret, std::uint64_t lifetime_secs,
    std::int64_t now_secs);

// Why a token was refused; the requester is told only that it was.
enum class SessionRefusal {
  InvalidFormat,            // "Invalid token format"
  InvalidSignatureEncoding, // "Invalid signature encoding"
  InvalidSignature,         // "Invalid signature"
  InvalidPayloadEncoding,   // "Invalid payload encoding"
  InvalidPayloadFormat,     // "Invalid payload format"
  Expired,                  // "Token expired"
  UserNotFound,             // "User not found in trust store"
  RoleMismatch,             // "Role mismatch - token revoked"
};

[[nodiscard]] std::string_view to_string(SessionRefusal refusal);

// Checks, in this order: the two parts, the signature (constant-time), the payload,
// the expiry (still good during the second `exp`), the operator's presence and its
// current role's text against the token's. Logs nothing.
[[nodiscard]] std::expected<SessionTokenPayload, SessionRefusal> verify_web_session_token(
    std::string_view token, std::span<const std::uint8_t> secret, const TrustStore& store, std::int64_t now_secs);

// verify_web_session_token with the outcome at debug level: the refusal's reason, or
// the operator's key and role on success.
[[nodiscard]] std::expected<SessionTokenPayload, SessionRefusal> validate_web_session_token(
    std::string_view token, std::span<const std::uint8_t> secret, const TrustStore& store, std::int64_t now_secs);

}  // namespace kyr::core::rbac
