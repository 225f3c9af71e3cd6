/*
 * Tests creating and verifying web session tokens, which consist of a base64url payload part, a
 * dot and a base64url HMAC-SHA256 tag over the encoded part. The fixture opens a trust store with
 * one Admin, because a good tag is not enough: the token's subject and role must also match the
 * store at the time of the check. Real tokens come from the create function, while the signing
 * helpers put a correct tag on arbitrary payloads to reach the checks behind the signature. Clock
 * values are passed in as seconds, so expiry is tested without waiting.
 */
#include "core/rbac/session_token.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/formats/encoding.hpp"
#include "core/log/log_capture.hpp"
#include "core/security/crypto_hmac.hpp"

namespace kyr::core::rbac {
namespace {

const std::string kOperatorKey(64, 'c');
const std::vector<std::uint8_t> kSecret(32, 0x5a);
constexpr std::int64_t kNow = 1'700'000'000;

// Views the characters without copying them, so the text must outlive the span.
std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decodes what stands before the first dot, or the whole text when there is none. A failed decode
// is recorded as a test failure and gives an empty string, so nothing dereferences a missing
// result.
std::string decoded_payload(const std::string& token) {
  auto bytes = base64url_decode(token.substr(0, token.find('.')));
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A payload part signed with `secret`, as any holder of the secret could make it.
std::string signed_part(const std::string& part, const std::vector<std::uint8_t>& secret = kSecret) {
  // The part is signed exactly as given, with no encoding step, so a caller can put a correct tag
  // on text that is not valid base64url.
  return part + "." + base64url_encode(security::hmac_sha256(secret, text_bytes(part)));
}

// Encodes the text first and then signs the encoded form, the same order a real token uses. The
// text is not checked, so broken JSON can carry a correct tag too.
std::string signed_token(const std::string& payload_json, const std::vector<std::uint8_t>& secret = kSecret) {
  return signed_part(base64url_encode(text_bytes(payload_json)), secret);
}

class SessionTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory comes first, since the store's file lies inside it.
    dir_ = std::make_unique<TempDir>(TempDir::create("kyr-session-").value());
    store_ = std::make_unique<TrustStore>(TrustStore::open(dir_->path() / "trust_store.toml").value());
    ASSERT_TRUE(store_->add_operator(kOperatorKey, Role::Admin, "ops", "test"));
  }

  // With the defaults this is an Admin token good from kNow through kNow + 3600. A failed creation
  // is recorded and gives an empty string, so the test goes on without touching a missing value.
  std::string make(std::uint64_t lifetime = 3600, std::int64_t now = kNow, std::string_view role = "Admin") {
    auto token = create_web_session_token_at(kOperatorKey, role, kSecret, lifetime, now);
    EXPECT_TRUE(token.has_value());
    return token.value_or("");
  }

  // Uses the secret that make() signs with and the fixture's live store, so a change to the store
  // between two calls shows in the second result.
  std::expected<SessionTokenPayload, SessionRefusal> verify(std::string_view token, std::int64_t now = kNow) {
    return verify_web_session_token(token, kSecret, *store_, now);
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file.
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TrustStore> store_;
};

TEST_F(SessionTokenTest, TokenHasTheDocumentedShape) {
  const std::string token = make();
  const auto dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(token.find('.', dot + 1), std::string::npos);
  // The tag is 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters when rounded
  // up, with no padding.
  EXPECT_EQ(token.size() - dot - 1, 43U);
  // '+' and '/' belong to the standard base64 alphabet and '=' is padding; none may appear in
  // either part.
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);
  // The tag covers the encoded payload part.
  const auto part = token.substr(0, dot);
  EXPECT_EQ(token.substr(dot + 1), base64url_encode(security::hmac_sha256(kSecret, text_bytes(part))));

  const std::string payload = decoded_payload(token);
  // ordered_json keeps the members in the order of the text. The plain json type sorts them by
  // key, which would hide a change of order.
  const auto parsed = nlohmann::ordered_json::parse(payload);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sub", "role", "iat", "exp", "sid"}));
  EXPECT_EQ(payload.find(' '), std::string::npos);
  EXPECT_EQ(parsed["iat"], kNow);
  EXPECT_EQ(parsed["exp"].get<std::int64_t>() - parsed["iat"].get<std::int64_t>(), 3600);
  const std::string sid = parsed["sid"];
  // Has to end the test on a mismatch, because positions 14 and 19 are indexed next. In the
  // 8-4-4-4-12 layout they are the first digits of the third and fourth groups.
  ASSERT_EQ(sid.size(), 36U);
  EXPECT_EQ(sid[14], '4');  // version 4
  EXPECT_NE(std::string("89ab").find(sid[19]), std::string::npos);  // RFC 4122 variant

  // Same second, same operator: a fresh sid changes both parts.
  const std::string again = make();
  EXPECT_NE(again.substr(0, again.find('.')), part);
  EXPECT_NE(again.substr(again.find('.') + 1), token.substr(dot + 1));
}

TEST_F(SessionTokenTest, EscapedSubjectAndEmptySecret) {
  // A quote, a backslash and a control character must all be escaped in JSON; written raw they
  // would break the parse or alter the subject.
  const std::string sub = "a\"b\\c\x01";
  auto token = create_web_session_token_at(sub, "Viewer", {}, 60, kNow);
  ASSERT_TRUE(token);
  const auto parsed = nlohmann::json::parse(decoded_payload(*token));
  EXPECT_EQ(parsed["sub"], sub);
  // HMAC with the empty key still signs: the same empty secret verifies it.
  const auto part = token->substr(0, token->find('.'));
  // Checks the tag directly, because the fixture's verify() uses kSecret and this subject is not
  // in the store.
  EXPECT_TRUE(security::hmac_sha256_verify({}, text_bytes(part), *base64url_decode(token->substr(token->find('.') + 1))));
}

TEST_F(SessionTokenTest, ExpiryPastTheLargestTimeStaysAtIt) {
  // Adding the lifetime must not wrap into the past.
  const auto token = make(std::numeric_limits<std::uint64_t>::max());
  // kNow plus the largest unsigned 64-bit lifetime does not fit a signed 64-bit time, so exp stops
  // at 9223372036854775807.
  const auto parsed = nlohmann::json::parse(decoded_payload(token));
  EXPECT_EQ(parsed["exp"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  // Clock and exp are equal here, which still counts as good.
  EXPECT_TRUE(verify(token, std::numeric_limits<std::int64_t>::max()));
  // A clock before the epoch as given by a caller: still no overflow.
  const auto early = make(std::numeric_limits<std::uint64_t>::max(), -5);
  EXPECT_EQ(nlohmann::json::parse(decoded_payload(early))["exp"].get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::max());
}

TEST_F(SessionTokenTest, GoodTokenValidatesWithItsClaims) {
  const std::string token = make();
  auto result = verify(token);
  // The token has to verify before its claims are read through the result below.
  ASSERT_TRUE(result) << to_string(result.error());
  const auto parsed = nlohmann::json::parse(decoded_payload(token));
  EXPECT_EQ(result->sub, kOperatorKey);
  EXPECT_EQ(result->role, "Admin");
  EXPECT_EQ(result->sid, parsed["sid"]);
  EXPECT_EQ(result->iat, kNow);
  EXPECT_EQ(result->exp, kNow + 3600);
  // Good during the second `exp` itself, refused one second later.
  EXPECT_TRUE(verify(token, kNow + 3600));
  EXPECT_EQ(verify(token, kNow + 3601).error(), SessionRefusal::Expired);
}

// The rows also fix the order of the checks. A padded payload part under the old tag is refused
// for its signature, while padding under a correct tag gets as far as the payload decoder, so the
// tag is checked before the payload is decoded.
TEST_F(SessionTokenTest, RefusalsTable) {
  const std::string good = make();
  const auto dot = good.find('.');
  const std::string part = good.substr(0, dot);
  const std::string sig = good.substr(dot + 1);
  std::string flipped_payload = good;
  // Picks a letter that differs from the present one, so the text really changes. Both letters are
  // in the base64url alphabet, which leaves the tag comparison to refuse the token.
  flipped_payload[2] = flipped_payload[2] == 'A' ? 'B' : 'A';
  std::string flipped_sig = good;
  // Changes the third character of the tag and not the last: the last of 43 characters carries 4
  // bits of the tag and 2 spare ones, so a change there need not alter the decoded bytes.
  flipped_sig[dot + 3] = flipped_sig[dot + 3] == 'A' ? 'B' : 'A';
  const std::vector<std::uint8_t> other_secret(32, 0x11);
  // A payload that would pass as it stands, with exp ten seconds after the clock used by verify().
  // Two rows below spoil it by adding to it.
  const std::string full = R"({"sub":")" + kOperatorKey + R"(","role":"Admin","iat":1,"exp":)" +
                           std::to_string(kNow + 10) + R"(,"sid":"s"})";

  struct Case {
    std::string name;
    std::string token;
    SessionRefusal expected;
  };
  // The duplicate row cuts the closing brace off the good payload to append a second sid. The exp
  // of 9223372036854775808 is one more than a signed 64-bit value can hold. The expired token ran
  // out at kNow - 7200 + 3600, an hour before the check.
  const std::vector<Case> cases = {
      {"empty", "", SessionRefusal::InvalidFormat},
      {"no dot", part, SessionRefusal::InvalidFormat},
      {"two dots", part + "." + sig + ".x", SessionRefusal::InvalidFormat},
      {"padded signature", good + "=", SessionRefusal::InvalidSignatureEncoding},
      {"signature outside the alphabet", part + ".a+b", SessionRefusal::InvalidSignatureEncoding},
      {"padded payload part", part + "=." + sig, SessionRefusal::InvalidSignature},
      {"payload changed", flipped_payload, SessionRefusal::InvalidSignature},
      {"signature changed", flipped_sig, SessionRefusal::InvalidSignature},
      {"short signature", part + ".AAAA", SessionRefusal::InvalidSignature},
      {"other secret", signed_token(decoded_payload(good), other_secret), SessionRefusal::InvalidSignature},
      {"signed, payload not base64url", signed_part("e30*"), SessionRefusal::InvalidPayloadEncoding},
      {"signed, payload padded", signed_part("e30="), SessionRefusal::InvalidPayloadEncoding},
      {"signed, not JSON", signed_token("not json"), SessionRefusal::InvalidPayloadFormat},
      {"signed, sid missing",
       signed_token(R"({"sub":")" + kOperatorKey + R"(","role":"Admin","iat":1,"exp":)" + std::to_string(kNow + 10) + "}"),
       SessionRefusal::InvalidPayloadFormat},
      {"signed, iat a string",
       signed_token(R"({"sub":")" + kOperatorKey + R"(","role":"Admin","iat":"1","exp":)" + std::to_string(kNow + 10) +
                    R"(,"sid":"s"})"),
       SessionRefusal::InvalidPayloadFormat},
      {"signed, duplicate member", signed_token(full.substr(0, full.size() - 1) + R"(,"sid":"t"})"),
       SessionRefusal::InvalidPayloadFormat},
      {"signed, trailing text", signed_token(full + " x"), SessionRefusal::InvalidPayloadFormat},
      {"signed, exp past i64", signed_token(R"({"sub":"k","role":"Admin","iat":1,"exp":9223372036854775808,"sid":"s"})"),
       SessionRefusal::InvalidPayloadFormat},
      {"signed, unknown operator",
       signed_token(R"({"sub":"somebody","role":"Admin","iat":1,"exp":)" + std::to_string(kNow + 10) + R"(,"sid":"s"})"),
       SessionRefusal::UserNotFound},
      // The role text is compared exactly: the trust store's name is capitalised.
      {"signed, role in lower case",
       signed_token(R"({"sub":")" + kOperatorKey + R"(","role":"admin","iat":1,"exp":)" + std::to_string(kNow + 10) +
                    R"(,"sid":"s"})"),
       SessionRefusal::RoleMismatch},
      {"expired", make(3600, kNow - 7200), SessionRefusal::Expired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify(c.token);
    // Reading error() from a result that holds a value is undefined, so a token accepted by
    // mistake must stop the loop here.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected) << to_string(r.error());
  }
}

TEST_F(SessionTokenTest, PayloadFormsThatRead) {
  const std::string exp = std::to_string(kNow + 10);
  // Three accepted forms: members in another order with an unknown one beside them, the claims as
  // an array in the order sub, role, iat, exp, sid, and an object with spaces around it and a
  // negative iat.
  for (const std::string& payload : {
           R"({"sid":"s","exp":)" + exp + R"(,"iat":1,"role":"Admin","sub":")" + kOperatorKey + R"(","extra":[1]})",
           R"([")" + kOperatorKey + R"(","Admin",1,)" + exp + R"(,"s"])",
           " {\"sub\":\"" + kOperatorKey + "\",\"role\":\"Admin\",\"iat\":-1,\"exp\":" + exp + ",\"sid\":\"s\"} ",
       }) {
    SCOPED_TRACE(payload);
    auto r = verify(signed_token(payload));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(r->sid, "s");
  }
}

TEST_F(SessionTokenTest, RemovedOrRegradedOperatorRevokesTheToken) {
  // A second Admin, so that this one may be demoted and removed.
  ASSERT_TRUE(store_->add_operator(std::string(64, 'b'), Role::Admin, "", "test"));
  const std::string token = make();
  ASSERT_TRUE(verify(token));
  // The token keeps saying "Admin" while the store now says Viewer. Verification compares the two
  // at the time of the call, so nothing about the token itself has to be revoked.
  ASSERT_TRUE(store_->update_role(kOperatorKey, Role::Viewer));
  EXPECT_EQ(verify(token).error(), SessionRefusal::RoleMismatch);
  ASSERT_TRUE(store_->update_role(kOperatorKey, Role::Admin));
  // The same token is good again once the role is restored: a demotion refuses it for as long as
  // the roles differ, not for good.
  EXPECT_TRUE(verify(token));
  ASSERT_TRUE(store_->remove_operator(kOperatorKey));
  EXPECT_EQ(verify(token).error(), SessionRefusal::UserNotFound);
}

TEST_F(SessionTokenTest, OutcomeIsLoggedAtDebugWithoutTokenOrSecret) {
  // Must be in place before the validations below, whose events it has to collect.
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  const std::string token = make();
  const std::string tampered = token.substr(0, token.size() - 2) + (token.back() == 'A' ? "BA" : "AA");
  // One refused and one accepted validation, so that both messages are in the sink for the checks
  // that follow.
  EXPECT_FALSE(validate_web_session_token(tampered, kSecret, *store_, kNow));
  EXPECT_TRUE(validate_web_session_token(token, kSecret, *store_, kNow));

  auto refused = capture.sink().find("Session token validation failed: Invalid signature");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->level, log::Level::Debug);
  EXPECT_EQ(refused->target, kSessionLogTarget);
  auto accepted = capture.sink().find("Session token validated successfully");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->level, log::Level::Debug);

  const std::string secret_hex = hex_encode(kSecret);
  // Looks through the whole capture, not just the two events found above. Message and fields are
  // joined into one text, so a leak in either place is caught.
  for (const auto& e : capture.sink().events()) {
    std::string all = e.message;
    for (const auto& f : e.fields) all += " " + f.key + "=" + f.value.to_string();
    // The first 20 characters are enough to spot a token that was logged cut short; the tag is
    // then searched for on its own.
    EXPECT_EQ(all.find(token.substr(0, 20)), std::string::npos) << all;
    EXPECT_EQ(all.find(token.substr(token.find('.') + 1)), std::string::npos) << all;
    EXPECT_EQ(all.find(secret_hex), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace kyr::core::rbac
