/*
 * Checks SHA-256, HMAC, HKDF, Ed25519, ChaCha20-Poly1305 and the random source against fixed
 * vectors and altered inputs. Vectors are held as hex text: unhex turns inputs into bytes and
 * hex_encode turns results back, so a failed comparison prints readable digits. Most tests walk a
 * local table of cases and attach the case name to each failure. The refusal tests also compare
 * the error kind or its text, so a wrong length stays distinct from a failed check. The AEAD tests
 * share a fixture that refills the key and nonce before each test.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/formats/encoding.hpp"
#include "core/security/crypto_aead.hpp"
#include "core/security/crypto_ed25519.hpp"
#include "core/security/crypto_hkdf.hpp"
#include "core/security/crypto_hmac.hpp"
#include "core/security/crypto_random.hpp"
#include "core/security/crypto_sha256.hpp"
#include "support/bytes_of.hpp"

namespace kyr::core::security {
namespace {

// A bad hex string is recorded as a failure and yields an empty vector, so the test carries on.
// EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one.
std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

using kyr::test::bytes_of;

// The parentheses pick the vector constructor that takes a count and a fill value, so repeat(0x0b,
// 20) is twenty bytes of 0x0b.
std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t n) { return std::vector<std::uint8_t>(n, byte); }

// ---- SHA-256 ----

TEST(Sha256Test, StandardVectors) {
  // The digest is lower-case hex, 64 digits for 32 bytes.
  struct Case {
    std::vector<std::uint8_t> input;
    const char* digest;
  };
  const Case cases[] = {
      {bytes_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // The fingerprint of an all-zero public key.
      {repeat(0, 32), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925"},
  };
  for (const auto& c : cases) {
    // Three routes must agree for each input: the hex helper, the raw digest encoded afterwards,
    // and the incremental hasher fed in one piece.
    EXPECT_EQ(sha256_hex(c.input), c.digest);
    EXPECT_EQ(hex_encode(sha256(c.input)), c.digest);
    EXPECT_EQ(hex_encode(Sha256Hasher().update(c.input).finalize()), c.digest);
  }
  // Text passed as a string_view must hash as its bytes, giving the same digest as the byte vector
  // in the first case.
  EXPECT_EQ(sha256_hex(std::string_view("abc")), cases[0].digest);
}

TEST(Sha256Test, StreamingInUnevenPiecesAndFinalizeMidway) {
  // One million "a" (FIPS 180 example), fed in pieces that straddle the 64-byte blocks.
  const std::string million(1000000, 'a');
  Sha256Hasher hasher;
  std::size_t pos = 0;
  // The sizes sit around the 64-byte block. The first pieces bring the total to 1, 64, 128 and
  // 193, so the hasher meets a partly filled block, one completed exactly, a whole block by
  // itself, and one byte left over. The larger pieces span many blocks in a single call.
  const std::size_t pieces[] = {1, 63, 64, 65, 1000, 4097};
  for (std::size_t k = 0; pos < million.size(); ++k) {
    // The list repeats until the text runs out, and min cuts the last piece to fit. One round is
    // 5290 bytes, so 189 rounds cover 999810; the remaining 190 bytes go in as 1, 63, 64 and 62.
    const std::size_t n = std::min(pieces[k % std::size(pieces)], million.size() - pos);
    hasher.update(std::string_view(million).substr(pos, n));
    pos += n;
    if (pos == 3) {
      EXPECT_EQ(hex_encode(hasher.finalize()), sha256_hex(std::string_view("aaa")));
    }
  }
  EXPECT_EQ(hex_encode(hasher.finalize()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// ---- HMAC-SHA-256 (RFC 4231) ----

TEST(HmacSha256Test, Rfc4231Vectors) {
  // The key lengths matter most here: HMAC-SHA-256 pads a key shorter than 64 bytes with zeros and
  // first hashes one that is longer, such as the 131-byte keys.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    const char* tag;
  };
  std::vector<std::uint8_t> key_25(25);
  // Adding one makes the key run from 0x01 to 0x19 rather than start at zero.
  for (std::size_t i = 0; i < key_25.size(); ++i) key_25[i] = static_cast<std::uint8_t>(i + 1);
  const Case cases[] = {
      {"case 1", repeat(0x0b, 20), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2: short key", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", key_25, repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6: key longer than a block", repeat(0xaa, 131),
       bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", repeat(0xaa, 131),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and data", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    const auto tag = hmac_sha256(c.key, c.data);
    EXPECT_EQ(hex_encode(tag), c.tag) << c.name;
    // The tag just computed goes back through the verifier, so computing and verifying are tied
    // together for short, long and empty keys.
    EXPECT_TRUE(hmac_sha256_verify(c.key, c.data, tag)) << c.name;
  }
}

// ---- HKDF-SHA-256 ----

std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t n) {
  // The bytes count up from the start value and would wrap past 0xff because of the cast. The
  // longest run used starts at 0xb0 with 80 bytes and ends exactly on 0xff.
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

TEST(HkdfSha256Test, Rfc5869Vectors) {
  // Only the final output is compared; the intermediate pseudorandom key of the extract step is
  // not part of the table.
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    const char* okm;
  };
  const Case cases[] = {
      {repeat(0x0b, 22), counting(0x00, 13), counting(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // No salt and no info: the salt is 32 zero bytes.
      {repeat(0x0b, 22), {}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The output length is a request made through the buffer size, so it is derived from the
    // expected text at two digits a byte. The first case has 84 digits, hence 42 bytes: one whole
    // 32-byte HMAC block and 10 bytes of a second.
    std::vector<std::uint8_t> out(std::string_view(c.okm).size() / 2);
    // A refused request would leave nothing worth comparing, so the test stops here instead of
    // going on to the output check.
    ASSERT_TRUE(hkdf_sha256(c.ikm, c.salt, std::span<const std::uint8_t>(c.info), out));
    EXPECT_EQ(hex_encode(out), c.okm);
  }
  // A text label is its bytes; the zero salt given outright changes nothing.
  std::array<std::uint8_t, 32> from_text{}, from_bytes{};
  // The same key is expanded twice, once with no salt and a text label, once with an explicit zero
  // salt and the label as a byte span. Equal outputs show that both the label form and the salt
  // form make no difference.
  ASSERT_TRUE(hkdf_sha256(repeat(7, 32), {}, "kyr local-store v1", from_text));
  ASSERT_TRUE(hkdf_sha256(repeat(7, 32), repeat(0, 32), std::span<const std::uint8_t>(bytes_of("kyr local-store v1")),
                          from_bytes));
  EXPECT_EQ(from_text, from_bytes);
}

// Both ends of the permitted range are probed: zero bytes and one byte over the maximum are
// refused with InvalidLength, while the maximum itself must succeed. HKDF numbers its blocks with
// a single byte starting at 1, so RFC 5869 stops at 255 blocks of 32 bytes, 8160 in all.
TEST(HkdfSha256Test, RefusesOutputLengthsTheRfcForbids) {
  std::vector<std::uint8_t> empty, too_long(kHkdfSha256MaxOutput + 1), longest(kHkdfSha256MaxOutput);
  EXPECT_EQ(hkdf_sha256(repeat(1, 32), {}, "x", empty).error().kind(), CryptoError::Kind::InvalidLength);
  EXPECT_EQ(hkdf_sha256(repeat(1, 32), {}, "x", too_long).error().kind(), CryptoError::Kind::InvalidLength);
  EXPECT_TRUE(hkdf_sha256(repeat(1, 32), {}, "x", longest));
}

TEST(HmacSha256Test, VerifyRejectsAnyDifference) {
  const auto key = bytes_of("secret");
  const auto data = bytes_of("payload");
  const auto tag = hmac_sha256(key, data);
  // The tag is copied into vectors because the variants below change its length as well as its
  // contents.
  auto flipped_last = std::vector<std::uint8_t>(tag.begin(), tag.end());
  // Changing only the final byte catches a comparison that stops early.
  flipped_last.back() ^= 1;
  // The 31 bytes kept are all correct, so a verifier that compared only as many bytes as it was
  // given would wrongly accept them.
  const std::vector<std::uint8_t> truncated(tag.begin(), tag.end() - 1);
  auto extended = std::vector<std::uint8_t>(tag.begin(), tag.end());
  // The 33rd byte is zero, which would slip past a comparison that ignored trailing bytes or
  // treated missing ones as zero.
  extended.push_back(0);

  EXPECT_FALSE(hmac_sha256_verify(key, data, flipped_last));
  EXPECT_FALSE(hmac_sha256_verify(key, data, truncated));
  EXPECT_FALSE(hmac_sha256_verify(key, data, extended));
  // The tag is left intact from here on and the key or the data changes instead, down to a single
  // letter's case. The final call offers no tag at all, which must count as a mismatch and not as
  // nothing to compare.
  EXPECT_FALSE(hmac_sha256_verify(bytes_of("other"), data, tag));
  EXPECT_FALSE(hmac_sha256_verify(key, bytes_of("payloaD"), tag));
  EXPECT_FALSE(hmac_sha256_verify(key, data, {}));
}

// Differences are placed in the last byte, in the first byte and in the length, so neither end of
// the input can be skipped. Two empty inputs count as equal, but an empty one never equals "abc".
TEST(ConstantTimeEqualTest, ComparesContentsAndLengths) {
  const auto abc = bytes_of("abc");
  EXPECT_TRUE(constant_time_equal(abc, bytes_of("abc")));
  EXPECT_TRUE(constant_time_equal({}, {}));
  EXPECT_FALSE(constant_time_equal(abc, bytes_of("abd")));
  EXPECT_FALSE(constant_time_equal(abc, bytes_of("xbc")));
  EXPECT_FALSE(constant_time_equal(abc, bytes_of("ab")));
  EXPECT_FALSE(constant_time_equal(abc, {}));
}

// ---- Ed25519 (RFC 8032 section 7.1) ----

struct Rfc8032Case {
  // All fields but the name are hex: 32 bytes each for the seed and public key, 64 bytes for the
  // signature. The table is shared, and the rejection test picks its entries by index, so
  // reordering it changes what that test uses.
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

const Rfc8032Case kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

// Each case is followed in both directions: the seed must yield the listed public key and
// signature, and the listed public key, decoded by itself, must accept that signature. Ed25519
// signing uses no randomness, which is why signatures can be compared digit by digit.
TEST(Ed25519Test, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    auto key = Ed25519SigningKey::from_seed(unhex(c.seed));
    ASSERT_TRUE(key.has_value()) << c.name;
    EXPECT_EQ(hex_encode(key->seed()), c.seed) << c.name;
    EXPECT_EQ(hex_encode(key->public_key().bytes()), c.public_key) << c.name;
    const auto message = unhex(c.message);
    EXPECT_EQ(hex_encode(key->sign(message)), c.signature) << c.name;

    auto pub = Ed25519PublicKey::from_bytes(unhex(c.public_key));
    ASSERT_TRUE(pub.has_value()) << c.name;
    EXPECT_TRUE(pub->verify(message, unhex(c.signature)).has_value()) << c.name;
    // A key decoded from bytes and one derived from the seed must compare equal, whichever way
    // they were made.
    EXPECT_TRUE(*pub == key->public_key());
  }
}

TEST(Ed25519Test, VerifyRejectsAlteredInputs) {
  // The third vector has the two-byte message af82, so there is a first byte to alter below.
  const auto& c = kRfc8032[2];
  const auto pub = Ed25519PublicKey::from_bytes(unhex(c.public_key)).value();
  const auto message = unhex(c.message);
  const auto signature = unhex(c.signature);

  auto altered_message = message;
  altered_message[0] ^= 0x01;
  auto altered_r = signature;
  // An Ed25519 signature is 32 bytes of R followed by 32 bytes of S. Index 0 therefore changes R,
  // and index 40 further down changes byte 8 of S.
  altered_r[0] ^= 0x01;
  auto altered_s = signature;
  altered_s[40] ^= 0x01;
  // S + L verifies by the curve equation but is not the canonical S < L (RFC 8032 section
  // 5.1.7), which is how signatures are made malleable.
  auto s_plus_l = signature;
  // The group order L is written little-endian like S, lowest byte first, so the two can be added
  // byte by byte from index 0.
  const auto group_order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Schoolbook addition with a carry. The first bytes are 0x18 + 0xed = 0x105, which stores 0x05
  // and carries 1; the next are 0xff + 0xd3 + 1 = 0x1d3, which stores 0xd3 and carries 1 again. S
  // is below L and L is below 2^253, so the sum fits in the 32 bytes and no carry is left at the
  // end.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = s_plus_l[32 + i] + group_order[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // This is a well-formed key from another vector, so verification fails on the signature itself
  // and not on decoding the key.
  const auto other_key = Ed25519PublicKey::from_bytes(unhex(kRfc8032[0].public_key)).value();

  struct Case {
    const char* name;
    // The pointer lets a case choose between the two keys declared above, which must outlive the
    // table.
    const Ed25519PublicKey* key;
    std::vector<std::uint8_t> message;
    std::vector<std::uint8_t> signature;
    CryptoError::Kind kind;
  };
  const Case cases[] = {
      {"altered message", &pub, altered_message, signature, CryptoError::Kind::SignatureMismatch},
      {"altered R", &pub, message, altered_r, CryptoError::Kind::SignatureMismatch},
      {"altered S", &pub, message, altered_s, CryptoError::Kind::SignatureMismatch},
      {"S + L", &pub, message, s_plus_l, CryptoError::Kind::SignatureMismatch},
      {"other key", &other_key, message, signature, CryptoError::Kind::SignatureMismatch},
      {"63-byte signature", &pub, message, std::vector<std::uint8_t>(signature.begin(), signature.end() - 1),
       CryptoError::Kind::InvalidLength},
      {"empty signature", &pub, message, {}, CryptoError::Kind::InvalidLength},
  };
  // The kind separates the two reasons for refusal: a signature that is not 64 bytes long is
  // InvalidLength, and one of the right length that does not verify is SignatureMismatch.
  for (const auto& k : cases) {
    const auto result = k.key->verify(k.message, k.signature);
    ASSERT_FALSE(result.has_value()) << k.name;
    EXPECT_EQ(result.error().kind(), k.kind) << k.name;
  }
  EXPECT_EQ(pub.verify(message, {}).error().to_string(), "invalid Ed25519 signature length: expected 64 bytes, got 0");
}

// A public key is a little-endian y coordinate whose topmost bit, the high bit of the last byte,
// holds the sign of x. Decoding must find an x for that y, so some 32-byte strings are not keys at
// all. With p = 2^255 - 19, the bytes of p begin with ed and end with 7f.
TEST(Ed25519Test, PublicKeyMustDecodeToACurvePoint) {
  struct Case {
    const char* name;
    const char* hex;
    bool valid;
  };
  const Case cases[] = {
      // (y^2 - 1) / (d y^2 + 1) has no square root mod p for y = 2 and y = 7.
      {"y = 2", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 7", "0700000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", true},
      // y = p: the non-canonical encoding of y = 0.
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      // y = 1 is the neutral point, x = 0: a set sign bit would mean "negative zero".
      {"y = 1", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 1, sign bit set", "0100000000000000000000000000000000000000000000000000000000000080", false},
  };
  for (const auto& c : cases) {
    const auto key = Ed25519PublicKey::from_bytes(unhex(c.hex));
    EXPECT_EQ(key.has_value(), c.valid) << c.name;
    // The error is read only when there is one. If a key expected to be invalid were accepted, the
    // check above has already recorded it, and asking for its error would be wrong.
    if (!c.valid && !key) {
      EXPECT_EQ(key.error().kind(), CryptoError::Kind::InvalidPublicKey) << c.name;
    }
  }
  // Lengths on both sides of 32 and zero must be refused with the length in the text, a different
  // error from the failed point decoding above.
  for (std::size_t len : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    const auto key = Ed25519PublicKey::from_bytes(std::vector<std::uint8_t>(len, 3));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().to_string(),
              "invalid Ed25519 public key length: expected 32 bytes, got " + std::to_string(len));
  }
  // Seeds have a fixed length too: 31 bytes is one short of the 32 required.
  EXPECT_FALSE(Ed25519SigningKey::from_seed(std::vector<std::uint8_t>(31)).has_value());
}

TEST(Ed25519Test, GeneratedKeysSignAndRoundTripThroughTheirSeed) {
  auto a = Ed25519SigningKey::generate();
  auto b = Ed25519SigningKey::generate();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Two fresh keys must differ in both seed and public key, so a generator that returned a
  // constant would be noticed.
  EXPECT_NE(a->seed(), b->seed());
  EXPECT_NE(a->public_key().bytes(), b->public_key().bytes());

  const auto message = bytes_of("challenge");
  const auto signature = a->sign(message);
  EXPECT_TRUE(a->public_key().verify(message, signature).has_value());
  // A valid signature must not verify under an unrelated key.
  EXPECT_FALSE(b->public_key().verify(message, signature).has_value());

  // The seed is enough to restore the whole key: the public key is the same, and because signing
  // is deterministic so is the signature. This has to come before the move below, after which `a`
  // is no longer used.
  const auto again = Ed25519SigningKey::from_seed(a->seed()).value();
  EXPECT_EQ(again.public_key().bytes(), a->public_key().bytes());
  EXPECT_EQ(again.sign(message), signature);
  // A copy shares the key and outlives the original.
  std::optional<Ed25519SigningKey> original = std::move(*a);
  const Ed25519SigningKey copy = *original;
  // Destroying the original first means the copy must work from key material that is still alive,
  // both to sign and to give its public key.
  original.reset();
  EXPECT_TRUE(copy.public_key().verify(message, copy.sign(message)).has_value());
}

// ---- ChaCha20-Poly1305 (RFC 8439) ----

class ChaCha20Poly1305Test : public ::testing::Test {
 protected:
  // RFC 8439 section 2.8.2.
  void SetUp() override {
    // The 32 key bytes run from 0x80 to 0x9f.
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(0x80 + i);
    const auto nonce = unhex("070000004041424344454647");
    std::copy(nonce.begin(), nonce.end(), nonce_.begin());
  }

  // gtest builds a new fixture object for each test, so tests start from the same key and nonce
  // and cannot affect one another. Tests that need a changed key or nonce alter a copy.
  ChaCha20Poly1305Key key_{};
  ChaCha20Poly1305Nonce nonce_{};
  // Associated data is authenticated but is not contained in the sealed bytes, so the caller must
  // supply the same bytes again when opening.
  const std::vector<std::uint8_t> aad_ = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::vector<std::uint8_t> plaintext_ = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  const std::string ciphertext_hex_ =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116";
  // The tag is held apart from the ciphertext because the RFC lists them separately; the sealed
  // form is the one followed by the other.
  const std::string tag_hex_ = "1ae10b594f09e26a7e902ecbd0600691";
};

// Sealing must give the RFC's ciphertext with the 16-byte tag appended, so the 114-byte text
// becomes 130 bytes. Opening that must return the text unchanged.
TEST_F(ChaCha20Poly1305Test, Rfc8439Vector) {
  const auto sealed = chacha20_poly1305_seal(key_, nonce_, plaintext_, aad_);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(hex_encode(*sealed), ciphertext_hex_ + tag_hex_);
  const auto opened = chacha20_poly1305_open(key_, nonce_, *sealed, aad_);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext_);
}

TEST_F(ChaCha20Poly1305Test, OpenRefusesAnythingAltered) {
  const auto sealed = chacha20_poly1305_seal(key_, nonce_, plaintext_, aad_).value();
  auto flipped_ciphertext = sealed;
  // Index 10 lies in the ciphertext, while the last byte belongs to the tag, so each part is
  // altered separately.
  flipped_ciphertext[10] ^= 0x01;
  auto flipped_tag = sealed;
  flipped_tag.back() ^= 0x80;
  auto other_nonce = nonce_;
  other_nonce[11] ^= 0x01;
  auto other_key = key_;
  other_key[0] ^= 0x01;
  // The last 16 bytes are still the original tag, but the ciphertext before it has shifted by one.
  // With 129 bytes left the input is long enough, so the failure is one of authentication and not
  // of length.
  const std::vector<std::uint8_t> dropped_byte(sealed.begin() + 1, sealed.end());

  struct Case {
    const char* name;
    // The key and nonce are references to fixture members or to the altered copies above, all of
    // which live until the test ends. The sealed bytes and associated data are held by value,
    // since some cases build them in place.
    const ChaCha20Poly1305Key& key;
    const ChaCha20Poly1305Nonce& nonce;
    std::vector<std::uint8_t> sealed;
    std::vector<std::uint8_t> aad;
    CryptoError::Kind kind;
  };
  const Case cases[] = {
      {"flipped ciphertext bit", key_, nonce_, flipped_ciphertext, aad_, CryptoError::Kind::AuthenticationFailed},
      {"flipped tag bit", key_, nonce_, flipped_tag, aad_, CryptoError::Kind::AuthenticationFailed},
      {"other associated data", key_, nonce_, sealed, bytes_of("x"), CryptoError::Kind::AuthenticationFailed},
      {"no associated data", key_, nonce_, sealed, {}, CryptoError::Kind::AuthenticationFailed},
      {"other nonce", key_, other_nonce, sealed, aad_, CryptoError::Kind::AuthenticationFailed},
      {"other key", other_key, nonce_, sealed, aad_, CryptoError::Kind::AuthenticationFailed},
      {"first byte dropped", key_, nonce_, dropped_byte, aad_, CryptoError::Kind::AuthenticationFailed},
      {"shorter than a tag", key_, nonce_, std::vector<std::uint8_t>(15), aad_, CryptoError::Kind::Truncated},
  };
  // Input of at least 16 bytes that does not match fails as AuthenticationFailed, without saying
  // which part was wrong. Fewer than 16 bytes cannot hold a tag and is reported as Truncated, as
  // with the 15-byte case.
  for (const auto& c : cases) {
    const auto opened = chacha20_poly1305_open(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().kind(), c.kind) << c.name;
  }
  EXPECT_EQ(chacha20_poly1305_open(key_, nonce_, std::vector<std::uint8_t>(3), {}).error().to_string(),
            "sealed data too short: expected at least 16 bytes, got 3");
}

// With no plaintext the output is the tag alone, and that tag still has to match. Leaving out the
// last argument means no associated data, in both sealing and opening.
TEST_F(ChaCha20Poly1305Test, EmptyPlaintextStillCarriesATag) {
  const auto sealed = chacha20_poly1305_seal(key_, nonce_, {}).value();
  ASSERT_EQ(sealed.size(), kChaCha20Poly1305TagLen);
  const auto opened = chacha20_poly1305_open(key_, nonce_, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  auto forged = sealed;
  // The sealed value is nothing but a tag, so index 0 is the tag's first byte.
  forged[0] ^= 1;
  EXPECT_FALSE(chacha20_poly1305_open(key_, nonce_, forged).has_value());
}

// ---- Random ----

TEST(RandomTest, FillsAndDiffers) {
  const auto a = random_array<32>();
  const auto b = random_array<32>();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Two honest 32-byte draws coincide with probability 2^-256, so an equal pair means the source
  // is broken.
  EXPECT_NE(*a, *b);
  // An all-zero result would suggest a buffer that was never filled. The outer parentheses keep
  // the comma in the template arguments from splitting the macro's arguments.
  EXPECT_NE(*a, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(random_bytes(100).value().size(), 100u);
  // Asking for zero bytes is a valid request that gives an empty vector, not an error.
  EXPECT_TRUE(random_bytes(0).value().empty());
}

}  // namespace
}  // namespace kyr::core::security
