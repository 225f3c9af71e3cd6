/*
 * Checks two ways of making text printable, each with a table of inputs and exact outputs.
 * debug_quote adds quotes, escapes quotes and backslashes, and turns an invalid byte into U+FFFD;
 * escape_control_chars leaves quotes and backslashes alone and shows the byte as \xff.
 */
#include "core/formats/debug_format.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length, 4, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0", 4), R"("nul\u{0}")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"\xC2\x85 next line", R"("\u{85} next line")"},          // C1 control
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},  // kept
      {"'single'", R"("'single'")"},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const Case& c : cases) EXPECT_EQ(kyr::core::debug_quote(c.in), c.out) << c.in;
}

TEST(EscapeControlChars, LeavesPrintableTextAndEscapesTheRest) {
  struct Case {
    std::string in;
    std::string out;
    std::string out_keeping_line_feeds;
  };
  // "\xC2\x9B" and "2J" are separate literals because a hex escape would otherwise swallow the 2.
  // With line feeds kept, \r and \t are still escaped.
  const Case cases[] = {
      {"plain \"text\" \\ kept", "plain \"text\" \\ kept", "plain \"text\" \\ kept"},
      {std::string("a\0b", 3), R"(a\u{0}b)", R"(a\u{0}b)"},
      {"one\ntwo\r\tend", R"(one\ntwo\r\tend)", "one\ntwo\\r\\tend"},
      {"\x1b[31mred\x7f", R"(\u{1b}[31mred\u{7f})", R"(\u{1b}[31mred\u{7f})"},
      {"\xC2\x9B" "2J", R"(\u{9b}2J)", R"(\u{9b}2J)"},  // C1 control
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"bad \xFF\x9B byte", R"(bad \xff\x9b byte)", R"(bad \xff\x9b byte)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kyr::core::escape_control_chars(c.in), c.out) << c.in;
    EXPECT_EQ(kyr::core::escape_control_chars(c.in, true), c.out_keeping_line_feeds) << c.in;
  }
}

}  // namespace
