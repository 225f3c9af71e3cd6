/*
 * Issues and checks signed session tokens. Issuing writes the payload as JSON, encodes it and
 * appends an HMAC of the encoded text; checking works backwards and does not decode or parse the
 * payload until the signature has matched. The trust store is consulted last, so a token with a
 * bad signature or a past expiry costs no lookup. The secret comes from the caller on each call
 * and must be the same for both directions.
 */
#include "core/rbac/session_token.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/formats/encoding.hpp"
#include "core/formats/record/json_text.hpp"
#include "core/formats/record/readers.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/security/crypto_hmac.hpp"
#include "core/security/crypto_random.hpp"

namespace kyr::core::rbac {

namespace {

// The span borrows the characters without copying them, so the string behind it must outlive its
// use.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::int64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count; clamping it keeps the expiry arithmetic in
  // create_web_session_token_at within range.
  return secs < 0 ? 0 : secs;
}

std::expected<std::string, std::string> create_web_session_token(std::string_view sub, std::string_view role,
                                                                  std::span<const std::uint8_t> secret,
                                                                  std::uint64_t lifetime_secs) {
  return create_web_session_token_at(sub, role, secret, lifetime_secs, unix_now_secs());
}

std::expected<std::string, std::string> create_web_session_token_at(std::string_view sub, std::string_view role,
                                                                    std::span<const std::uint8_t> secret,
                                                                    std::uint64_t lifetime_secs,
                                                                    std::int64_t now_secs) {
  auto random = security::random_array<16>();
  if (!random) return std::unexpected(fmt::format("Failed to generate session id: {}", random.error().to_string()));
  auto b = *random;
  // Only the high four bits are replaced, so 0xff becomes 0x4f and the low four stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits are fixed, so 0xff becomes 0xbf. With the version bits, 122 of the 128
  // bits remain random.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // A lifetime reaching past the largest time would wrap to a time in the past.
  const std::uint64_t room =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - static_cast<std::uint64_t>(now_secs);
  // The comparison is unsigned because a lifetime may exceed the signed range; once it fits in the
  // room left, the cast and the sum cannot overflow. Issued at 1000 for 3600 seconds, the token
  // expires at 4600.
  const std::int64_t exp = lifetime_secs > room ? std::numeric_limits<std::int64_t>::max()
                                                : now_secs + static_cast<std::int64_t>(lifetime_secs);
  // ordered_json keeps the order of insertion, whereas the plain json type would sort the keys.
  nlohmann::ordered_json payload;
  payload["sub"] = std::string(sub);
  payload["role"] = std::string(role);
  payload["iat"] = now_secs;
  payload["exp"] = exp;
  payload["sid"] = Uuid(b).to_string();
  // Invalid UTF-8 in the subject or role becomes a replacement character; with the default handler
  // dump would throw. The indent of -1 gives compact text on one line.
  const std::string json = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string token = base64url_encode(bytes_of(json));
  // The tag is computed before the dot is added, so it covers exactly the part that verification
  // cuts off in front of the dot.
  const auto tag = security::hmac_sha256(secret, bytes_of(token));
  token += '.';
  token += base64url_encode(tag);
  return token;
}

std::string_view to_string(SessionRefusal refusal) {
  switch (refusal) {
    case SessionRefusal::InvalidFormat: return "Invalid token format";
    case SessionRefusal::InvalidSignatureEncoding: return "Invalid signature encoding";
    case SessionRefusal::InvalidSignature: return "Invalid signature";
    case SessionRefusal::InvalidPayloadEncoding: return "Invalid payload encoding";
    case SessionRefusal::InvalidPayloadFormat: return "Invalid payload format";
    case SessionRefusal::Expired: return "Token expired";
    case SessionRefusal::UserNotFound: return "User not found in trust store";
    case SessionRefusal::RoleMismatch: return "Role mismatch - token revoked";
  }
  // The switch handles every named refusal; this line serves only a value outside the enumeration.
  return "Invalid token format";
}

std::expected<SessionTokenPayload, SessionRefusal> verify_web_session_token(std::string_view token,
                                                                           std::span<const std::uint8_t> secret,
                                                                           const TrustStore& store,
                                                                           std::int64_t now_secs) {
  const auto dot = token.find('.');
  // Exactly one dot is accepted: "a.b" passes, while "ab" and "a.b.c" are refused. The base64url
  // alphabet has no dot, so the separator cannot occur inside either part.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) {
    return std::unexpected(SessionRefusal::InvalidFormat);
  }
  const std::string_view payload_part = token.substr(0, dot);
  auto signature = base64url_decode(token.substr(dot + 1));
  if (!signature) return std::unexpected(SessionRefusal::InvalidSignatureEncoding);
  // The tag covers the encoded text exactly as received.
  if (!security::hmac_sha256_verify(secret, bytes_of(payload_part), *signature)) {
    return std::unexpected(SessionRefusal::InvalidSignature);
  }
  // Past this point the text carries a tag made with the secret, so decoding and parsing work only
  // on signed input.
  auto payload_bytes = base64url_decode(payload_part);
  if (!payload_bytes) return std::unexpected(SessionRefusal::InvalidPayloadEncoding);
  const std::string_view payload_text(reinterpret_cast<const char*>(payload_bytes->data()), payload_bytes->size());
  SessionTokenPayload payload;
  // The fields are read straight into payload, which may be partly filled when reading fails; it
  // is returned only after every check has passed.
  auto st = record::read_json_text(payload_text, [&](record::Deserializer& d) {
    return record::read_struct(d, {.name = "SessionTokenPayload"}, record::field("sub", payload.sub),
                               record::field("role", payload.role), record::field("iat", payload.iat),
                               record::field("exp", payload.exp), record::field("sid", payload.sid));
  });
  if (!st) return std::unexpected(SessionRefusal::InvalidPayloadFormat);
  // The comparison is strict: with an expiry of 4600 the token is accepted at 4600 and refused at
  // 4601.
  if (now_secs > payload.exp) return std::unexpected(SessionRefusal::Expired);
  // get_role looks the text up as given, without the normalising that add_operator applies, so the
  // subject must already match the stored key. One call answers both presence and role, so the two
  // checks below see the same state of the store.
  const auto role = store.get_role(payload.sub);
  if (!role) return std::unexpected(SessionRefusal::UserNotFound);
  // Any difference counts, promotion as well as demotion: a token saying "Viewer" is refused once
  // its operator is an Admin, and a new one has to be issued.
  if (role_name(*role) != payload.role) return std::unexpected(SessionRefusal::RoleMismatch);
  return payload;
}

std::expected<SessionTokenPayload, SessionRefusal> validate_web_session_token(std::string_view token,
                                                                             std::span<const std::uint8_t> secret,
                                                                             const TrustStore& store,
                                                                             std::int64_t now_secs) {
  // The verdict comes wholly from this call and is returned unchanged; the branches below only log
  // it.
  auto result = verify_web_session_token(token, secret, store, now_secs);
  if (!result) {
    KYR_LOG_DEBUG(kSessionLogTarget, fmt::format("Session token validation failed: {}", to_string(result.error())));
  } else {
    KYR_LOG_DEBUG(kSessionLogTarget, "Session token validated successfully",
                  {{"user_id", result->sub}, {"role", result->role}});
  }
  return result;
}

}  // namespace kyr::core::rbac
