// Wording of the record errors: found values, float forms, name lists.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "core/formats/record/error.hpp"

namespace {

using namespace kyr::core::record;

// The Json wording turns to an exponent from 1e16 upwards and at 1e-6, while 1e-5 is still written
// out as 0.00001. The General wording writes out every digit at any size. The two agree between
// those limits, and whole numbers without an exponent keep a trailing `.0` in both.
TEST(RecordWording, FloatsInBothWordings) {
  struct Case {
    double value;
    const char* json;
    const char* general;
  };
  const Case cases[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1.0, "1.0", "1.0"},
      {2.5, "2.5", "2.5"},
      {-1.5, "-1.5", "-1.5"},
      {0.1, "0.1", "0.1"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "10000000000000000.0"},
      {1.5e16, "1.5e16", "15000000000000000.0"},
      {123456789012.5, "123456789012.5", "123456789012.5"},
      {1e20, "1e20", "100000000000000000000.0"},
      {1.8446744073709552e19, "1.8446744073709552e19", "18446744073709552000.0"},
      {1e-5, "0.00001", "0.00001"},
      {1.25e-5, "0.0000125", "0.0000125"},
      {1e-6, "1e-6", "0.000001"},
      {-2.5e-7, "-2.5e-7", "-0.00000025"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  // The texts are compared, not the numbers, because -0.0 equals 0.0 and NaN equals nothing, so a
  // numeric check could not tell these rows apart.
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.value, Wording::Json), c.json) << c.value;
    EXPECT_EQ(format_float(c.value, Wording::General), c.general) << c.value;
  }
  // This is the smallest positive double. Its one digit stands at the 324th decimal place, so 323
  // zeros come between the point and the 5.
  EXPECT_EQ(format_float(5e-324, Wording::Json), "5e-324");
  EXPECT_EQ(format_float(5e-324, Wording::General), "0." + std::string(323, '0') + "5");
  // The shortest digits that name the double are padded with zeros; the exact binary value of
  // 1e300 would show other digits.
  EXPECT_EQ(format_float(1e300, Wording::General), "1" + std::string(300, '0') + ".0");
}

TEST(RecordWording, FoundValues) {
  EXPECT_EQ(Unexpected::boolean(true).describe(Wording::Json), "boolean `true`");
  EXPECT_EQ(Unexpected::unsigned_integer(18446744073709551615u).describe(Wording::Json),
            "integer `18446744073709551615`");
  // The lowest 64-bit value is built by a subtraction, since 9223372036854775808 does not fit a
  // signed 64-bit literal before the minus is applied.
  EXPECT_EQ(Unexpected::signed_integer(-9223372036854775807 - 1).describe(Wording::Json),
            "integer `-9223372036854775808`");
  EXPECT_EQ(Unexpected::floating(2.5).describe(Wording::Json), "floating point `2.5`");
  EXPECT_EQ(Unexpected::string("a\"b\\c\n\x01").describe(Wording::Json), "string \"a\\\"b\\\\c\\n\\u{1}\"");
  EXPECT_EQ(Unexpected::of(Unexpected::Kind::Unit).describe(Wording::Json), "null");
  EXPECT_EQ(Unexpected::of(Unexpected::Kind::Unit).describe(Wording::General), "unit value");
  EXPECT_EQ(Unexpected::of(Unexpected::Kind::Seq).describe(Wording::Json), "sequence");
  EXPECT_EQ(Unexpected::of(Unexpected::Kind::Map).describe(Wording::Json), "map");
  EXPECT_EQ(Unexpected::of(Unexpected::Kind::UnitVariant).describe(Wording::Json), "unit variant");
  // The text given to `other` appears verbatim, with no kind word or backquotes added.
  EXPECT_EQ(Unexpected::other("integer `1` as i128").describe(Wording::General), "integer `1` as i128");
}

TEST(RecordWording, NameLists) {
  constexpr std::array<std::string_view, 1> one = {"Put"};
  constexpr std::array<std::string_view, 2> two = {"Put", "Delete"};
  constexpr std::array<std::string_view, 3> three = {"Native", "Wasm", "Process"};
  EXPECT_EQ(Error::unknown_variant("put", one).message(), "unknown variant `put`, expected `Put`");
  EXPECT_EQ(Error::unknown_variant("put", two).message(), "unknown variant `put`, expected `Put` or `Delete`");
  EXPECT_EQ(Error::unknown_variant("wasm", three).message(),
            "unknown variant `wasm`, expected one of `Native`, `Wasm`, `Process`");
  // An empty list has its own ending, so the message never stops after a bare "expected".
  EXPECT_EQ(Error::unknown_variant("x", {}).message(), "unknown variant `x`, there are no variants");
  EXPECT_EQ(Error::unknown_field("ms", std::array<std::string_view, 2>{"secs", "nanos"}).message(),
            "unknown field `ms`, expected `secs` or `nanos`");
  EXPECT_EQ(Error::unknown_field("x", {}).message(), "unknown field `x`, there are no fields");
}

TEST(RecordWording, PositionOnlyForLineAndColumn) {
  Error e = Error::missing_field("name");
  EXPECT_EQ(e.to_string(), "missing field `name`");
  // A byte span is kept as a location but adds nothing to the text, because only a line and column
  // are printed.
  e.set_location(ByteSpan{3, 7});
  EXPECT_EQ(e.to_string(), "missing field `name`");
  e.set_location(LineColumn{2, 0});
  EXPECT_EQ(e.to_string(), "missing field `name` at line 2 column 0");
}

TEST(RecordWording, KeyPathIsOutermostFirst) {
  // Keys are added from the innermost outwards, as an error gains them on its way up through
  // nested readers, so each new key goes to the front.
  Error e = Error::custom("x");
  e.prepend_key("c");
  e.prepend_key("b");
  e.prepend_key("a");
  EXPECT_EQ(e.key_path(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
