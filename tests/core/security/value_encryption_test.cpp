/*
 * Checks that values are encrypted into a self-contained stored form and that decryption refuses
 * anything altered. Encryption draws a fresh nonce and stores it in front of the ChaCha20-Poly1305
 * output; decryption reads it back from there, so the key is all a caller must keep. The layout is
 * confirmed by opening a stored value directly with the AEAD function.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/security/crypto_aead.hpp"
#include "core/security/value_encryption.hpp"
#include "support/bytes_of.hpp"

namespace kyr::core::security {
namespace {

// Filling all bytes with one number gives keys that are easy to tell apart: key_of(3) and
// key_of(4) differ in every byte.
ValueKey key_of(std::uint8_t fill) {
  ValueKey key;
  key.fill(fill);
  return key;
}

using kyr::test::bytes_of;

TEST(ValueEncryptionTest, RoundTripsWithAFreshNonceAndFixedOverhead) {
  const auto key = key_of(1);
  // The sizes cover an empty value, both sides of the cipher's 64-byte block, and a value of many
  // blocks.
  for (const std::size_t n : {0UL, 1UL, 63UL, 64UL, 65UL, 100000UL}) {
    const std::vector<std::uint8_t> plain(n, 0xA5);
    auto a = encrypt_value(key, plain);
    auto b = encrypt_value(key, plain);
    ASSERT_TRUE(a && b);
    // The overhead is a 12-byte nonce plus a 16-byte tag, whatever the size: an empty value is
    // stored in 28 bytes and 65 bytes in 93.
    EXPECT_EQ(a->size(), n + 28);
    // Same value, same key: a new nonce each time, so other bytes.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*decrypt_value(key, *a), plain);
  }
}

// The layout is RFC 8439's: nonce, then ChaCha20-Poly1305 ciphertext and tag.
TEST(ValueEncryptionTest, StoredFormIsNonceThenSealedBytes) {
  const auto key = key_of(2);
  auto stored = encrypt_value(key, bytes_of("hello"));
  ASSERT_TRUE(stored);
  ChaCha20Poly1305Nonce nonce;
  std::copy_n(stored->begin(), 12, nonce.begin());
  // What follows the nonce must open with no associated data. For "hello" that is 21 bytes, 5 of
  // ciphertext and 16 of tag.
  auto opened = chacha20_poly1305_open(key, nonce, std::span<const std::uint8_t>(*stored).subspan(12));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, bytes_of("hello"));
}

TEST(ValueEncryptionTest, RefusalsNameTheirCause) {
  const auto key = key_of(3);
  auto stored = *encrypt_value(key, bytes_of("secret"));
  auto flipped = stored;
  // The last byte belongs to the tag and the first to the nonce, so one change hits the
  // authentication value and the other the input used to compute it.
  flipped.back() ^= 1;
  auto nonce_flipped = stored;
  nonce_flipped.front() ^= 1;
  struct Case {
    ValueKey key;
    std::vector<std::uint8_t> stored;
    const char* display;
  };
  const Case cases[] = {
      {key, std::vector<std::uint8_t>(27, 0), "Custom error: Encrypted data too short"},
      {key, {}, "Custom error: Encrypted data too short"},
      // 28 bytes is an empty value's length, so it is checked as one, not as too short.
      {key, std::vector<std::uint8_t>(28, 0), "Custom error: Decryption failed: wrong key or corrupted data"},
      {key_of(4), stored, "Custom error: Decryption failed: wrong key or corrupted data"},
      {key, flipped, "Custom error: Decryption failed: wrong key or corrupted data"},
      {key, nonce_flipped, "Custom error: Decryption failed: wrong key or corrupted data"},
  };
  for (const auto& c : cases) {
    auto plain = decrypt_value(c.key, c.stored);
    ASSERT_FALSE(plain) << c.display;
    // All refusals share the kind Custom, so the text is the only thing that tells a short input
    // from a failed decryption.
    EXPECT_EQ(plain.error().kind(), StorageError::Kind::Custom);
    EXPECT_EQ(plain.error().to_string(), c.display);
  }
}

}  // namespace
}  // namespace kyr::core::security
