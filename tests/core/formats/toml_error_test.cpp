// Rendering of TOML reading errors: the five-line form with gutter and carets, and
// the form without a location.
#include <gtest/gtest.h>

#include <string>

#include "core/formats/toml/error.hpp"

namespace {

namespace toml = kyr::core::toml;

// The span counts bytes from the start of text and excludes its end: in key = "value" the span {6,
// 13} covers the seven bytes of the quoted value. The name becomes part of the test's name, so it
// must be unique and made of characters that gtest allows there.
struct RenderCase {
  const char* name;
  std::string text;
  toml::Span span;
  std::string expected;
};

// gtest finds this by argument-dependent lookup, so it belongs in the namespace of RenderCase. It
// keeps failure output to the case name instead of a dump of the object.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class TomlErrorRendering : public ::testing::TestWithParam<RenderCase> {};

// The two keys are added to show that a report with a location leaves out the key path: neither of
// them occurs in an expected text.
TEST_P(TomlErrorRendering, FiveLineForm) {
  const RenderCase& c = GetParam();
  toml::TomlError error = toml::TomlError::custom("the message", c.span);
  error.prepend_key("not");
  error.prepend_key("shown");
  // The error is made from a bare span; line, column and carets can be worked out only once the
  // text is attached.
  error.attach_source(c.text);
  EXPECT_EQ(error.to_string(), c.expected);
}

// The column counts characters of the source, while the carets count bytes and follow the line as
// shown. In the tab case the fault is at column 9, but two escapes before it add a character each,
// so it is drawn 11 places after the bar: one space, eight characters, two extra. Long lines are
// cut to 120 characters with at most 40 before the fault, plus "..." at a cut end; clipped on both
// sides, that is 1 + 3 + 40 = 44 spaces before the first caret.
INSTANTIATE_TEST_SUITE_P(
    Cases, TomlErrorRendering,
    ::testing::Values(
        RenderCase{"OneCaretPerByte", "key = \"value\"\n", {6, 13},
                   "TOML parse error at line 1, column 7\n  |\n1 | key = \"value\"\n  |       ^^^^^^^\nthe message\n"},
        RenderCase{"CaretsClippedToTheLine", "a = \"\"\"\nx\n\"\"\"\n", {4, 13},
                   "TOML parse error at line 1, column 5\n  |\n1 | a = \"\"\"\n  |     ^^^\nthe message\n"},
        RenderCase{"EmptySpanHasOneCaret", "a = 1\n", {2, 2},
                   "TOML parse error at line 1, column 3\n  |\n1 | a = 1\n  |   ^\nthe message\n"},
        RenderCase{"SpanAtTheLineEnd", "a = 1\nb\n", {5, 6},
                   "TOML parse error at line 1, column 6\n  |\n1 | a = 1\n  |      ^\nthe message\n"},
        RenderCase{"EndOfTextWithoutNewline", "a = 1\nb =", {9, 9},
                   "TOML parse error at line 2, column 4\n  |\n2 | b =\n  |    ^\nthe message\n"},
        RenderCase{"EndOfTextAfterNewline", "a = 1\n", {6, 6},
                   "TOML parse error at line 2, column 1\n  |\n2 | \n  | ^\nthe message\n"},
        RenderCase{"ColumnInCharactersCaretsInBytes", "\xC3\xA9\xE2\x82\xAC = \"\xF0\x9F\x98\x80\"\n", {8, 14},
                   "TOML parse error at line 1, column 6\n  |\n1 | \xC3\xA9\xE2\x82\xAC = \"\xF0\x9F\x98\x80\"\n"
                   "  |      ^^^^^^\nthe message\n"},
        RenderCase{"CarriageReturnNotShown", "a = 1\r\nb = 2\r\n", {7, 8},
                   "TOML parse error at line 2, column 1\n  |\n2 | b = 2\n  | ^\nthe message\n"},
        RenderCase{"TwoDigitLineNumberWidensTheGutter", std::string(9, '\n') + "x = 1\n", {13, 14},
                   "TOML parse error at line 10, column 5\n   |\n10 | x = 1\n   |     ^\nthe message\n"},
        RenderCase{"ThreeDigitLineNumber", std::string(120, '\n') + "y\n", {120, 121},
                   "TOML parse error at line 121, column 1\n    |\n121 | y\n    | ^\nthe message\n"},
        // Control characters are escaped; the carets cover the escaped form.
        RenderCase{"NulInTheLine", std::string("a = 1\0 b\n", 9), {5, 6},
                   "TOML parse error at line 1, column 6\n  |\n1 | a = 1\\u{0} b\n  |" + std::string(6, ' ') +
                       "^^^^^\nthe message\n"},
        RenderCase{"EscapeBeforeTheFault", "\x1b[2J = 1 x\n", {9, 10},
                   "TOML parse error at line 1, column 10\n  |\n1 | \\u{1b}[2J = 1 x\n  |" + std::string(15, ' ') +
                       "^\nthe message\n"},
        RenderCase{"TabAndCarriageReturnInside", "a\tb\rc = x\n", {8, 9},
                   "TOML parse error at line 1, column 9\n  |\n1 | a\\tb\\rc = x\n  |" + std::string(11, ' ') +
                       "^\nthe message\n"},
        // Long lines show a window around the fault.
        RenderCase{"LongLineClippedAtTheEnd", "k = 1 z" + std::string(200, 'a') + "\n", {6, 7},
                   "TOML parse error at line 1, column 7\n  |\n1 | k = 1 z" + std::string(113, 'a') + "...\n  |" +
                       std::string(7, ' ') + "^\nthe message\n"},
        RenderCase{"LongLineClippedAtTheStart", std::string(200, 'a') + " z\n", {201, 202},
                   "TOML parse error at line 1, column 202\n  |\n1 | ..." + std::string(118, 'a') + " z\n  |" +
                       std::string(123, ' ') + "^\nthe message\n"},
        RenderCase{"LongLineClippedOnBothSides", std::string(100, 'a') + "!" + std::string(100, 'b') + "\n", {100, 150},
                   "TOML parse error at line 1, column 101\n  |\n1 | ..." + std::string(40, 'a') + "!" +
                       std::string(79, 'b') + "...\n  |" + std::string(44, ' ') + std::string(50, '^') +
                       "\nthe message\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A line of over a million bytes must not make the report grow with it. The column still counts
// from the true start of the line: 7 bytes before the run of x, 1048576 in it and 2 after it put
// the fault at offset 1048585, column 1048586.
TEST(TomlError, HugeLineGivesAShortReport) {
  std::string text = "key = \"" + std::string(1 << 20, 'x') + "\" ~\n";
  // Has to be found before text is moved into the error below.
  const std::size_t fault = text.find('~');
  toml::TomlError error = toml::TomlError::syntax("expected a newline, found `~`", {fault, fault + 1});
  error.attach_source(std::move(text));
  const std::string shown = error.to_string();
  EXPECT_LT(shown.size(), 400U) << shown.size();
  EXPECT_TRUE(shown.starts_with("TOML parse error at line 1, column 1048586\n  |\n1 | ..." + std::string(117, 'x') +
                                "\" ~\n"))
      << shown.substr(0, 300);
  // The 123 spaces are the one after the bar, three for the dots and the 119 characters of the
  // window that precede the fault.
  EXPECT_TRUE(shown.ends_with("|" + std::string(123, ' ') + "^\nexpected a newline, found `~`\n")) << shown;
}

// Without a span the attached source goes unused and the key path takes the place of the location.
// Keys are added from the inside out, as an error would pass outwards through its tables, so
// module, added last, is printed first.
TEST(TomlError, WithoutLocationShowsTheKeyPath) {
  toml::TomlError error = toml::TomlError::custom("missing field `name`");
  error.attach_source("a = 1\n");
  EXPECT_EQ(error.to_string(), "missing field `name`\n");
  error.prepend_key("runtime_targets");
  error.prepend_key("module");
  EXPECT_EQ(error.to_string(), "missing field `name`\nin `module.runtime_targets`\n");
}

// A span alone is not enough for the located form, since line and column come from the text.
TEST(TomlError, LocationWithoutSourceFallsBackToTheMessageForm) {
  toml::TomlError error(toml::TomlError::Kind::IntegerOverflow, {}, toml::Span{4, 9});
  error.prepend_key("x");
  EXPECT_EQ(error.to_string(), "integer number overflowed\nin `x`\n");
}

// The first location set wins, so an outer value can offer its own wider span without hiding the
// exact place.
TEST(TomlError, SetSpanIfNoneKeepsTheNarrowerLocation) {
  toml::TomlError error = toml::TomlError::custom("m", toml::Span{5, 6});
  error.set_span_if_none({0, 20});
  EXPECT_EQ(error.span(), (toml::Span{5, 6}));
  toml::TomlError bare = toml::TomlError::custom("m");
  bare.set_span_if_none({0, 20});
  EXPECT_EQ(bare.span(), (toml::Span{0, 20}));
}

TEST(TomlError, KindTexts) {
  using Kind = toml::TomlError::Kind;
  EXPECT_EQ(toml::TomlError(Kind::DuplicateKey).message(), "duplicate key");
  EXPECT_EQ(toml::TomlError(Kind::IntegerOverflow).message(), "integer number overflowed");
  EXPECT_EQ(toml::TomlError(Kind::FloatOverflow).message(), "floating-point number overflowed");
  EXPECT_EQ(toml::TomlError(Kind::JsonNumberOutOfRange).message(), "JSON number out of range");
  // For this kind the second argument is the limit, which is set into the message.
  EXPECT_EQ(toml::TomlError(Kind::NestingTooDeep, "128").message(), "nesting deeper than 128 levels");
}

// Keys are listed from the outermost in and are quoted and escaped like the message, so the quote
// in a" cannot be taken for the end of the key.
TEST(TomlError, DebugString) {
  toml::TomlError error = toml::TomlError::custom("invalid type: string \"x\", expected a map", toml::Span{3, 7});
  error.prepend_key("b");
  error.prepend_key("a\"");
  EXPECT_EQ(error.debug_string(),
            R"(TomlError { message: "invalid type: string \"x\", expected a map", span: Some(3..7), keys: ["a\"", "b"] })");
  EXPECT_EQ(toml::TomlError::custom("m").debug_string(), R"(TomlError { message: "m", span: None, keys: [] })");
}

}  // namespace
