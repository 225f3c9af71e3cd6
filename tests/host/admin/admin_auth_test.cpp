#include "host/admin/admin_auth.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/formats/encoding.hpp"
#include "core/log/log_capture.hpp"
#include "core/rbac/handshake_payload.hpp"
#include "core/security/crypto_ed25519.hpp"

namespace kyr::host::admin_auth_test {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) { return core::hex_decode(text).value(); }

Bytes counting(std::uint8_t from, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// RFC 8032 section 7.1, test 1.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The handshake's signed message for these fields, signed with test key 1 by
// `openssl pkeyutl -sign -rawin` (see the fields in GoldenPayload).
constexpr std::string_view kGoldenSignature =
    "6b0f69496ab4394b1692839220e2a60569a8b2c3c23c1ec16d076fd4a8d5f4c0"
    "917fc86bb0cebe7bff1d3a6fd89a8bba8f888c90ff41b9aa6e4f738be7779b05";

struct GoldenPayload {
  Bytes challenge = counting(0x00, 32);
  Bytes client_nonce = hex("a1b2c3d4e5f60718");
  Bytes server_nonce = counting(0x20, 32);
  std::uint64_t client_time = 1700000000000;
  std::int64_t server_time = 1700000000123;
};

TEST(AdminAuthTest, TheSignedMessageMatchesAnIndependentSigner) {
  const GoldenPayload g;
  const auto payload = core::rbac::handshake_payload(g.challenge, g.client_nonce, g.server_nonce, g.client_time, g.server_time);
  EXPECT_EQ(core::hex_encode(payload),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "a1b2c3d4e5f60718"
            "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
            "0068e5cf8b010000"
            "7b68e5cf8b010000");
  auto verified = verify_client_signature(hex(kPublicKey), g.challenge, g.client_nonce, g.server_nonce, g.client_time,
                                          g.server_time, hex(kGoldenSignature));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(*verified);
  auto key = core::security::Ed25519SigningKey::from_seed(hex(kSeed));
  ASSERT_TRUE(key);
  EXPECT_EQ(core::hex_encode(key->sign(payload)), kGoldenSignature);
  // An empty nonce leaves 80 bytes.
  EXPECT_EQ(core::rbac::handshake_payload(g.challenge, {}, g.server_nonce, 0, 0).size(), 80U);
}

TEST(AdminAuthTest, SignaturesOverAnyOtherLayoutAreAMismatchNotAFailure) {
  const GoldenPayload g;
  auto key = core::security::Ed25519SigningKey::from_seed(hex(kSeed)).value();
  auto be64 = [](std::uint64_t v) {
    Bytes out;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
  };
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto le = core::rbac::handshake_payload({}, {}, {}, g.client_time, g.server_time);
  const Bytes le_times(le.begin(), le.end());
  struct Case {
    const char* name;
    Bytes message;
  };
  const Case cases[] = {
      {"big-endian times",
       concat({g.challenge, g.client_nonce, g.server_nonce, be64(g.client_time),
               be64(static_cast<std::uint64_t>(g.server_time))})},
      {"nonces swapped", concat({g.challenge, g.server_nonce, g.client_nonce, le_times})},
      {"challenge last", concat({g.client_nonce, g.server_nonce, le_times, g.challenge})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::ScopedLogCapture logs;
    const auto signature = key.sign(c.message);
    auto verified = verify_client_signature(hex(kPublicKey), g.challenge, g.client_nonce, g.server_nonce,
                                            g.client_time, g.server_time, signature);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_FALSE(*verified);
    const auto failed = logs.sink().events();
    ASSERT_FALSE(failed.empty());
    EXPECT_TRUE(failed.back().message.starts_with("Signature verification failed: ")) << failed.back().message;
    EXPECT_EQ(failed.back().level, core::log::Level::Error);
  }
}

TEST(AdminAuthTest, VerificationFailuresInTheirOrder) {
  const GoldenPayload g;
  const Bytes key = hex(kPublicKey);
  const Bytes signature = hex(kGoldenSignature);
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t client_time;
    std::int64_t server_time;
    Bytes key;
    Bytes signature;
    std::string error;  // empty: passes every check (the signature may still mismatch)
  };
  const Case cases[] = {
      {"300000 ahead", 1'000'300'000, 1'000'000'000, key, signature, ""},
      {"300000 behind", 1'000'000'000, 1'000'300'000, key, signature, ""},
      {"300001 ahead", 1'000'300'001, 1'000'000'000, key, signature,
       "Client time skew too large: 300001ms (max: 300000ms)"},
      {"300001 behind", 1'000'000'000, 1'000'300'001, key, signature,
       "Client time skew too large: 300001ms (max: 300000ms)"},
      {"far ends", static_cast<std::uint64_t>(kMax), kMin, key, signature,
       "Client time skew too large: 18446744073709551615ms (max: 300000ms)"},
      {"lowest server time", 0, kMin, key, signature, "Client time skew too large: 9223372036854775808ms (max: 300000ms)"},
      // The skew comes first, even before the key's length.
      {"skew before length", 0, 300001, Bytes(31), signature, "Client time skew too large: 300001ms (max: 300000ms)"},
      {"short key", 5, 5, Bytes(31, 1), signature, "Invalid public key length: expected 32 bytes, got 31"},
      {"long key", 5, 5, Bytes(33, 1), Bytes(3), "Invalid public key length: expected 32 bytes, got 33"},
      {"short signature", 5, 5, key, Bytes(63), "Invalid signature length: expected 64 bytes, got 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_client_signature(c.key, g.challenge, g.client_nonce, g.server_nonce, c.client_time,
                                            c.server_time, c.signature);
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << verified.error();
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), c.error);
    }
  }
  // No point of the curve has y = 2 (x^2 has no root): not a key.
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  auto invalid = verify_client_signature(not_a_point, g.challenge, {}, g.server_nonce, 0, 0, signature);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("Invalid public key: ")) << invalid.error();
}

TEST(AdminAuthTest, ClientHelloChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::string line;
    std::string error;  // prefix of the failure; empty: accepted
  };
  const std::string key(kPublicKey);
  const Case cases[] = {
      {"not JSON", "{\"type\":", "Failed to parse ClientHello: EOF while parsing a value at line 1 column 8"},
      {"array", "[1]", "Expected ClientHello"},
      {"wrong type", R"({"type":"ClientResponse","public_key":"00","client_nonce":"","client_time":1})",
       "Expected ClientHello"},
      {"type not text", R"({"type":1})", "Expected ClientHello"},
      {"request first", R"({"method":"getStatus"})", "Expected ClientHello"},
      {"no key", R"({"type":"ClientHello","client_nonce":"","client_time":1})", "Missing public_key"},
      {"key not text", R"({"type":"ClientHello","public_key":7,"client_nonce":"","client_time":1})",
       "Missing public_key"},
      {"no nonce", R"({"type":"ClientHello","public_key":"zz","client_time":1})", "Missing client_nonce"},
      {"no time", R"({"type":"ClientHello","public_key":"zz","client_nonce":"zz"})", "Missing client_time"},
      {"negative time", R"({"type":"ClientHello","public_key":"zz","client_nonce":"zz","client_time":-1})",
       "Missing client_time"},
      {"fraction", R"({"type":"ClientHello","public_key":"zz","client_nonce":"zz","client_time":1.5})",
       "Missing client_time"},
      {"whole float", R"({"type":"ClientHello","public_key":"zz","client_nonce":"zz","client_time":1.0})",
       "Missing client_time"},
      {"text time", R"({"type":"ClientHello","public_key":"zz","client_nonce":"zz","client_time":"1"})",
       "Missing client_time"},
      {"2^63", R"({"type":"ClientHello","public_key":"zz","client_nonce":"zz","client_time":9223372036854775808})",
       "Missing client_time"},
      {"bad key hex", R"({"type":"ClientHello","public_key":"zz","client_nonce":"zz","client_time":1})",
       "Invalid public_key hex: "},
      {"odd key hex", R"({"type":"ClientHello","public_key":"abc","client_nonce":"zz","client_time":1})",
       "Invalid public_key hex: "},
      {"bad nonce hex", R"({"type":"ClientHello","public_key":"ab","client_nonce":"zz","client_time":1})",
       "Invalid client_nonce hex: "},
      {"largest time", R"({"type":"ClientHello","public_key":"AB","client_nonce":"","client_time":9223372036854775807})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hello = parse_client_hello(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(hello) << hello.error();
      continue;
    }
    ASSERT_FALSE(hello);
    EXPECT_TRUE(hello.error().starts_with(c.error)) << hello.error();
    if (!c.error.ends_with(": ")) { EXPECT_EQ(hello.error(), c.error); }
  }

  // Upper-case hex is read as the same bytes; other keys are ignored.
  auto upper = parse_client_hello(R"({"type":"ClientHello","public_key":"D75A98","client_nonce":"0aFF","client_time":0,"x":[]})");
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_EQ(upper->public_key, hex("d75a98"));
  EXPECT_EQ(upper->client_nonce, hex("0aff"));
  EXPECT_EQ(upper->client_time, 0U);
}

TEST(AdminAuthTest, ClientResponseChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "nope", "Failed to parse ClientResponse: "},
      {"wrong type", R"({"type":"ClientHello","signature":"00"})", "Expected ClientResponse"},
      {"no signature", R"({"type":"ClientResponse"})", "Missing signature"},
      {"signature not text", R"({"type":"ClientResponse","signature":[0]})", "Missing signature"},
      {"bad hex", R"({"type":"ClientResponse","signature":"0g"})", "Invalid signature hex: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signature = parse_client_response(c.line);
    ASSERT_FALSE(signature);
    EXPECT_TRUE(signature.error().starts_with(c.error)) << signature.error();
  }
  auto ok = parse_client_response(R"({"type":"ClientResponse","signature":"ABcd"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, hex("abcd"));
}

TEST(AdminAuthTest, ServerMessagesHaveSortedKeysAndLowerCaseHex) {
  Challenge challenge;
  challenge.challenge.fill(0xAB);
  challenge.server_nonce.fill(0x01);
  const std::string text = server_challenge_text(challenge, -5, hex("0A0B"));
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  std::string ones;
  for (int i = 0; i < 32; ++i) ones += "01";
  EXPECT_EQ(text, R"({"challenge":")" + ab + R"(","client_nonce":"0a0b","server_nonce":")" + ones +
                      R"(","server_time":-5,"type":"ServerChallenge"})");
  EXPECT_EQ(auth_result_text(core::Role::Operator, {}),
            R"({"error":null,"role":"Operator","success":true,"type":"AuthResult"})");
  EXPECT_EQ(auth_result_text(std::nullopt, "Invalid signature"),
            R"({"error":"Invalid signature","success":false,"type":"AuthResult"})");

  // Two challenges never repeat.
  auto a = generate_challenge();
  auto b = generate_challenge();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->challenge, b->challenge);
  EXPECT_NE(a->challenge, a->server_nonce);
}

}  // namespace kyr::host::admin_auth_test
