/*
 * Pins down the hex and Base64 codecs by exact output, round trips and exact error texts. Encoders
 * are checked against fixed strings and then fed back through the matching decoder. The refusal
 * tables matter as much as the good cases, since they fix which fault is reported when an input
 * has several, and at which zero-based byte offset.
 */
#include "core/formats/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyr::core {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Encoding has one form, lower case, while decoding takes upper, lower and mixed case to the same
// bytes.
TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00017f80abff");
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_decode("00017f80abff").value(), bytes);
  EXPECT_EQ(hex_decode("00017F80ABFF").value(), bytes);
  EXPECT_EQ(hex_decode("00017f80AbFf").value(), bytes);
  EXPECT_TRUE(hex_decode("").value().empty());
}

TEST(HexTest, RejectsWithTheDecoderTexts) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Positions count bytes from 0, so the x in "00ab0x" is at 5. A valid multi-byte character is
  // shown whole at its first byte, and a byte that isn't UTF-8 is shown as an escape.
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      // Length is checked before characters.
      {"zzz", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00ab0x", "Invalid character 'x' at position 5"},
      {"g0", "Invalid character 'g' at position 0"},
      {" 0", "Invalid character ' ' at position 0"},
      {"0x12", "Invalid character 'x' at position 1"},
      {"ab\n0", "Invalid character '\n' at position 2"},
      {"00\xc3\xa9", "Invalid character '\xc3\xa9' at position 2"},
      {"\xff\xfe", "Invalid character '\\xff' at position 0"},
  };
  for (const auto& c : cases) {
    const auto r = hex_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

// RFC 4648 section 10.
TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    const char* bytes;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    const auto bytes = bytes_of(c.bytes);
    EXPECT_EQ(base64_encode(bytes), c.standard);
    EXPECT_EQ(base64url_encode(bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard).value(), bytes) << c.standard;
    EXPECT_EQ(base64url_decode(c.url).value(), bytes) << c.url;
  }
  // The two alphabets differ in their last two symbols.
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64url_encode(high), "-_-_");
  EXPECT_EQ(base64_decode("+/+/").value(), high);
  EXPECT_EQ(base64url_decode("-_-_").value(), high);
}

// Lengths 1 to 300 go through all three remainders modulo 3, and so through each padding form.
TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 300; ++i) {
    // 167 is odd, so i * 167 + 13 modulo 256 takes each byte value once in the first 256 steps.
    bytes.push_back(static_cast<std::uint8_t>(i * 167 + 13));
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)).value(), bytes);
  }
}

TEST(Base64Test, StandardDecoderIsStrict) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Symbols are reported by their byte value. "Zh==" fails because h stands for 33, binary 100001,
  // and one output byte uses only its top two bits; g, 32, leaves the other four zero. A single
  // leftover symbol, as in "Zm9vY===", carries 6 bits, too few for a byte, so it is a length error
  // that counts the padding too.
  const Case cases[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vY===", "Invalid input length: 8"},
      // Unused low bits of the last symbol must be zero.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYmF=", "Invalid last symbol 70, offset 6."},
      // White space, foreign symbols and misplaced padding.
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\t", "Invalid symbol 9, offset 4."},
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Z=g=", "Invalid symbol 61, offset 1."},
      {"-_8=", "Invalid symbol 45, offset 0."},
      {"Zm9v\xc3\xa9", "Invalid symbol 195, offset 4."},
  };
  for (const auto& c : cases) {
    const auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(Base64Test, UrlDecoderRefusesPaddingAndTheStandardAlphabet) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Here "=" is just a foreign symbol, value 61, reported where it first appears. The leftover
  // bits must still be zero, so "Zh" and "Zm9" fail as they do with padding.
  const Case cases[] = {
      {"Zg==", "Invalid symbol 61, offset 2."},
      {"Zm8=", "Invalid symbol 61, offset 3."},
      {"=", "Invalid symbol 61, offset 0."},
      {"+/8", "Invalid symbol 43, offset 0."},
      {"ab/c", "Invalid symbol 47, offset 2."},
      {"Z", "Invalid input length: 1"},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm9", "Invalid last symbol 57, offset 2."},
      {"Zm9v ", "Invalid symbol 32, offset 4."},
  };
  for (const auto& c : cases) {
    const auto r = base64url_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kyr::core
