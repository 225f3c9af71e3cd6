/*
 * Checks the UUID type from text to bytes and back: accepted spellings are parsed and printed
 * again, rejected ones are matched against their full error text. The parsing tests are
 * table-driven, and an ASSERT guards each access to a result, so a failed row ends its test at
 * once. The remaining tests cover the nil value and random version 4 ids, which must survive a
 * round trip through their text.
 */
#include "core/formats/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kyr::core {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Case, hyphens, braces and the URN prefix are differences of input alone: each spelling must
// print again as the lower-case hyphenated form.
TEST(UuidTest, AllTextFormsReadAsTheSameValue) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10b1-426F-9247-bb680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  // Bytes stand in the order of the text, so the leading 67e55044 is 0x67, 0xe5, 0x50, 0x44, with
  // no byte swapping of the first groups.
  const Uuid::Bytes expected = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  for (const char* text : forms) {
    auto parsed = Uuid::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed->as_bytes(), expected) << text;
    EXPECT_EQ(parsed->to_string(), kCanonical) << text;
  }
}

// The rows also fix which error wins. A bad character is reported ahead of a wrong length: the
// five-byte malformed UTF-8 row names the character, not the length. A wrong group count comes
// before group lengths, as in the four-group row, whose last group has 16 digits. Of several bad
// groups the first is named: 7 and 5 digits in groups 1 and 2 give group 1.
TEST(UuidTest, ErrorTexts) {
  struct Case {
    const char* name;
    std::string text;
    // Compared in full, so any rewording breaks the row. Character positions count from 1 over the
    // whole input, prefix included: after the nine characters of `urn:uuid:` the brace is at 10. A
    // multi-byte character is quoted whole, and a malformed byte appears as U+FFFD.
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
      {"31 digits", "67e5504410b1426f9247bb680e5fe0c",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 31"},
      {"33 digits", "67e5504410b1426f9247bb680e5fe0c8a",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 33"},
      {"35 characters, last group short", "67e55044-10b1-426f-9247-bb680e5fe0c",
       "UUID parsing failed: invalid group length in group 5: expected 12, found 11"},
      {"hyphen out of place", "67e5504-410b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid group length in group 1: expected 8, found 7"},
      {"middle group long", "67e55044-10b1-426f0-247-bb680e5fe0c8",
       "UUID parsing failed: invalid group length in group 3: expected 4, found 5"},
      {"four groups", "67e55044-10b1-426f-9247bb680e5fe0c8",
       "UUID parsing failed: invalid group count: expected 5, found 4"},
      {"six groups", "67e55044-10b1-426f-9247-bb68-0e5fe0c8",
       "UUID parsing failed: invalid group count: expected 5, found 6"},
      {"simple form in braces", "{67e5504410b1426f9247bb680e5fe0c8}",
       "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"simple form after urn prefix", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
       "UUID parsing failed: invalid group count: expected 5, found 1"},
      {"non-hex digit", "67e5504g10b1426f9247bb680e5fe0c8",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `g` at 8"},
      {"non-hex digit in hyphenated form", "67e55044-10b1-426f-9247-bb680e5fe0cZ",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `Z` at 36"},
      {"unclosed brace", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `{` at 1"},
      {"upper-case urn prefix", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `U` at 1"},
      {"brace after urn prefix", "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `{` at 10"},
      {"trailing blank", "67e55044-10b1-426f-9247-bb680e5fe0c8 ",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found ` ` at 37"},
      {"multi-byte character", "67e55044-10b1-426f-9247-bb680e5fe0c\xC3\xA9",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `\xC3\xA9` at 36"},
      {"malformed UTF-8", "67e5\xFF",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `\xEF\xBF\xBD` at 5"},
  };
  for (const auto& c : cases) {
    auto parsed = Uuid::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().to_string(), c.message) << c.name;
  }
}

// Same input as the four-group row above; detail() leaves out the leading "UUID parsing failed: "
// that to_string() puts before it.
TEST(UuidTest, DetailIsTheTextAfterThePrefix) {
  auto parsed = Uuid::parse("67e55044-10b1-426f-9247bb680e5fe0c8");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind, UuidError::Kind::InvalidGroupCount);
  EXPECT_EQ(parsed.error().detail(), "invalid group count: expected 5, found 4");
}

TEST(UuidTest, Nil) {
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  auto parsed = Uuid::parse("00000000000000000000000000000000");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, Uuid::nil());
  EXPECT_FALSE(Uuid::parse(kCanonical)->is_nil());
}

TEST(UuidTest, RandomV4CarriesVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::new_v4();
    const auto& b = id.as_bytes();
    // The version is the high half of byte 6, so that byte lies between 0x40 and 0x4f.
    EXPECT_EQ(b[6] >> 4, 4) << id.to_string();
    // The variant is the top two bits of byte 8, binary 10, which puts the byte between 0x80 and
    // 0xbf.
    EXPECT_EQ(b[8] >> 6, 2) << id.to_string();
    const std::string text = id.to_string();
    // Bytes 0 to 5 print as 12 digits and two hyphens come before byte 6, so the version digit is
    // at index 14.
    EXPECT_EQ(text[14], '4');
    auto back = Uuid::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, id);
    seen.insert(text);
  }
  // A set keeps one copy of equal texts, so a repeated id would leave fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kyr::core
