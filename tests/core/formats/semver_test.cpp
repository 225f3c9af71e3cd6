/*
 * Checks version parsing, ordering and requirement matching with tables of text cases. A version
 * text goes through Version::parse and is judged by its fields, its printed form or its error
 * text; the ordering and matching tests build their versions with the helper v. Requirement texts
 * go through VersionReq::parse and then through matches or to_string. Error texts are compared
 * whole, so a change of wording in the parser has to be repeated here.
 */
#include "core/formats/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace kyr::core::semver {

// Readable failure output.
void PrintTo(const Version& version, std::ostream* os) { *os << version.to_string(); }

namespace {

// Uses EXPECT because gtest's fatal assertions need a function that returns void. When the parse
// fails, the test is marked as failed but runs on with a default Version, so later mismatches in
// the same test may only follow from the first one.
Version v(std::string_view text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().to_string());
  return parsed.value_or(Version{});
}

// Each row must print back as exactly its own text, so a spelling that the printer would change
// has no place in this table. The fields hold no leading '-' or '+'. Later hyphens belong to the
// part they stand in: 1.0.0-x-y-z.-- has the pre-release x-y-z.--, and the hyphens in
// 21AF26D3----117B344092BD stay in the build metadata.
TEST(VersionTest, ParsesPartsAndPrintsBack) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.2.3", 1, 2, 3, "", ""},
      {"1.0.0-alpha", 1, 0, 0, "alpha", ""},
      {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x.7.z.92", 1, 0, 0, "x.7.z.92", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta.1+build.5", 1, 0, 0, "beta.1", "build.5"},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, "", "21AF26D3----117B344092BD"},
      // Build metadata numbers may carry leading zeros.
      {"1.0.0-alpha+001", 1, 0, 0, "alpha", "001"},
      {"18446744073709551615.18446744073709551615.18446744073709551615", 18446744073709551615u,
       18446744073709551615u, 18446744073709551615u, "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = Version::parse(c.text);
    // Fatal, because the lines below dereference parsed, which is undefined for an expected that
    // holds an error. The streamed text is evaluated only on failure, when error() is valid.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed->major, c.major) << c.text;
    EXPECT_EQ(parsed->minor, c.minor) << c.text;
    EXPECT_EQ(parsed->patch, c.patch) << c.text;
    EXPECT_EQ(parsed->pre, c.pre) << c.text;
    EXPECT_EQ(parsed->build, c.build) << c.text;
    EXPECT_EQ(parsed->to_string(), c.text);
  }
}

// The wording tells how far the parser got. "while parsing" means that the part had no valid
// character yet, "after" that it had at least one: a.2.3 fails while parsing the major number,
// 1x.2.3 after it. A missing segment, as in 1.2.3-a..b or 1.2.3-+b, has a message of its own. The
// faulty character is shown whole, so é is not cut to its first byte, and a newline appears as an
// escape.
TEST(VersionTest, ErrorTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "empty string, expected a semantic version"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.", "unexpected end of input while parsing minor version number"},
      {"1.0", "unexpected end of input while parsing patch version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-alpha.01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
      {"1.2.3-+b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3+a..b", "empty identifier segment in build metadata"},
      {"a.2.3", "unexpected character 'a' while parsing major version number"},
      {"latest", "unexpected character 'l' while parsing major version number"},
      {"v1.2.3", "unexpected character 'v' while parsing major version number"},
      {" 1.2.3", "unexpected character ' ' while parsing major version number"},
      {"1..3", "unexpected character '.' while parsing minor version number"},
      {"1.2.é", "unexpected character 'é' while parsing patch version number"},
      {"1.2.3-$", "unexpected character '$' while parsing pre-release identifier"},
      {"1x.2.3", "unexpected character 'x' after major version number"},
      {"1.2x.3", "unexpected character 'x' after minor version number"},
      {"1.2.3x", "unexpected character 'x' after patch version number"},
      {"3.13.0rc1", "unexpected character 'r' after patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"1.2.3\n", "unexpected character '\\n' after patch version number"},
      {"1.2.3-a$", "unexpected character '$' after pre-release identifier"},
      {"1.2.3+b$", "unexpected character '$' after build metadata"},
      {"1.2.3+b+c", "unexpected character '+' after build metadata"},
      {"18446744073709551616.0.0",
       "value out of range for major version number (the largest is 18446744073709551615)"},
      {"0.99999999999999999999999.0",
       "value out of range for minor version number (the largest is 18446744073709551615)"},
  };
  for (const auto& c : cases) {
    auto parsed = Version::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().to_string(), c.message) << c.text;
  }
}

// Every entry is compared with all the others, so a new one has to go in at its exact rank.
// Numeric identifiers compare by value (beta.2 is below beta.11, although the text "11" sorts
// before "2") and rank below words (alpha.1 is below alpha.beta), and a shorter list ranks below
// its own extension (alpha is below alpha.1). In build metadata, numbers of equal value are
// ordered by their leading zeros, which puts +1 below +01.
TEST(VersionTest, TotalOrder) {
  // Ascending; every earlier entry ranks strictly below every later one.
  const std::vector<std::string> chain = {
      "0.0.0",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      // Numeric identifiers beyond 64 bits still compare by value.
      "1.0.0-rc.99999999999999999999",
      "1.0.0-rc.100000000000000000000",
      "1.0.0",
      // Build metadata breaks ties only.
      "1.0.0+1",
      "1.0.0+01",
      "1.0.0+build",
      "1.0.0+build.2",
      "1.0.0+build.10",
      "1.0.0+build.a",
      "1.0.1-alpha",
      "1.0.1",
      "1.2.0",
      "1.9.0",
      "1.10.0",
      "2.0.0-beta",
      "2.0.0",
      "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Version a = v(chain[i]);
    // Parses the text a second time, so that equality is shown between two separate objects.
    EXPECT_EQ(a <=> v(chain[i]), std::strong_ordering::equal) << chain[i];
    // Starting at i + 1 visits each pair once; the checks below then compare it in both
    // directions, so an operator that is right only one way round is caught.
    for (std::size_t j = i + 1; j < chain.size(); ++j) {
      const Version b = v(chain[j]);
      EXPECT_LT(a, b) << chain[i] << " vs " << chain[j];
      EXPECT_GT(b, a) << chain[j] << " vs " << chain[i];
      EXPECT_NE(a, b) << chain[i] << " vs " << chain[j];
    }
  }
}

// As text, 1.2.0 would rank above 1.10.0; as numbers, 10 beats 2. 2.0.0-beta still comes first,
// because a pre-release ranks below its own release and not below a lower major version.
TEST(VersionTest, HighestFirstSortIsNumeric) {
  std::vector<Version> versions = {v("1.2.0"), v("2.0.0-beta"), v("1.10.0")};
  // The comparison must be strict: with >= two equal versions would each come before the other,
  // which breaks the ordering std::stable_sort requires.
  std::stable_sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) { return a > b; });
  EXPECT_EQ(versions[0].to_string(), "2.0.0-beta");
  EXPECT_EQ(versions[1].to_string(), "1.10.0");
  EXPECT_EQ(versions[2].to_string(), "1.2.0");
}

// Parts left out widen a comparator: =1.2 takes 1.2.7, <=1.2 takes 1.2.99, and >1.2 begins at
// 1.3.0, so 1.2.9 fails. A caret fixes everything up to the leftmost non-zero part: ^1.2.3 takes
// 1.9.0, ^0.2.3 takes 0.2.9 but not 0.3.0, and ^0.0.3 refuses even 0.0.4. With ^0.0 the patch
// number is free. Comparators joined by commas must all hold.
TEST(VersionReqTest, Matching) {
  struct Case {
    const char* req;
    const char* version;
    bool matches;
  };
  // In ">=1.0.0-alpha, <1.0.1" the first comparator admits 1.0.0-beta by naming its triple; the
  // second names another triple and only has to hold by order. In the last rows, an upper bound
  // computed as part + 1 would wrap from 18446744073709551615 to 0 and leave an empty range, so
  // that ^18446744073709551615 would refuse its own major version.
  const Case cases[] = {
      {"^1.2.3", "1.2.3", true},
      {"^1.2.3", "1.9.0", true},
      {"^1.2.3", "1.2.2", false},
      {"^1.2.3", "2.0.0", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^1.2", "1.2.0", true},
      {"^1.2", "1.1.9", false},
      {"^1.2", "2.0.0", false},
      {"^0.0", "0.0.7", true},
      {"^0.0", "0.1.0", false},
      {"^0", "0.9.9", true},
      {"^0", "1.0.0", false},
      {"^2", "2.1.0", true},
      {"^2", "1.5.0", false},
      // A bare version is a caret requirement.
      {"1.2.3", "1.5.0", true},
      {"1.2.3", "2.0.0", false},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.2.2", false},
      {"~1.2.3", "1.3.0", false},
      {"~1.2", "1.2.0", true},
      {"~1.2", "1.3.0", false},
      {"~1", "1.9.0", true},
      {"~1", "2.0.0", false},
      {"=1.2.3", "1.2.3", true},
      {"=1.2.3", "1.2.4", false},
      {"=1.2", "1.2.7", true},
      {"=1.2", "1.3.0", false},
      {"=1", "1.7.0", true},
      {">1", "1.9.0", false},
      {">1", "2.0.0", true},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">1.2.3", "1.2.4", true},
      {">=1.2", "1.2.0", true},
      {">=1.2", "1.1.9", false},
      {"<1.2.3", "1.2.2", true},
      {"<1.2.3", "1.2.3", false},
      {"<1.2", "1.1.99", true},
      {"<1.2", "1.2.0", false},
      {"<=1.2", "1.2.99", true},
      {"<=1.2", "1.3.0", false},
      {"<=1", "1.99.0", true},
      {">=1.0, <2.0", "1.0.0", true},
      {">=1.0, <2.0", "1.99.0", true},
      {">=1.0, <2.0", "2.0.0", false},
      {">=1.0, <2.0", "0.9.0", false},
      {"*", "0.0.0", true},
      {"*", "99.0.0", true},
      {"1.*", "1.99.0", true},
      {"1.*", "2.0.0", false},
      {"1.2.*", "1.2.5", true},
      {"1.2.*", "1.3.0", false},
      // Build metadata plays no part in matching.
      {"=1.2.3", "1.2.3+build", true},
      {">1.2.3", "1.2.3+build", false},
      {"=1.2.3+one", "1.2.3+two", true},
      // Pre-release versions match only a comparator naming the same triple with a pre-release.
      {"*", "1.0.0-alpha", false},
      {"^1.2.3", "1.2.4-beta", false},
      {"<2.0.0", "2.0.0-alpha", false},
      {">=1.0.0-rc.1", "1.0.0-rc.2", true},
      {">=1.0.0-rc.1", "1.0.0-beta", false},
      {">=1.0.0-rc.1", "1.0.0", true},
      {">=1.0.0-rc.1", "1.1.0-rc.1", false},
      {"^1.2.3-alpha.1", "1.2.3-alpha.2", true},
      {"^1.2.3-alpha.1", "1.3.0", true},
      {"^1.2.3-alpha.1", "1.2.4-alpha", false},
      {">=1.0.0-alpha, <1.0.1", "1.0.0-beta", true},
      {"=1.0.0-rc.1", "1.0.0-rc.1", true},
      {"=1.0.0-rc.1", "1.0.0", false},
      // Bounds at the top of the number range must not wrap around.
      {"~18446744073709551615.18446744073709551615", "18446744073709551615.18446744073709551615.5", true},
      {"~18446744073709551615.18446744073709551615", "0.0.0", false},
      {"^18446744073709551615", "18446744073709551615.0.0", true},
      {"^18446744073709551615", "0.0.0", false},
      {"^0.18446744073709551615.1", "0.18446744073709551615.2", true},
      {"^0.18446744073709551615.1", "1.0.0", false},
  };
  for (const auto& c : cases) {
    auto req = VersionReq::parse(c.req);
    ASSERT_TRUE(req.has_value()) << c.req << ": " << req.error().to_string();
    EXPECT_EQ(req->matches(v(c.version)), c.matches) << c.req << " against " << c.version;
  }
}

// Different spellings of one requirement print alike. A bare version gains its caret, spaces are
// reduced to one after each comma, x and X become *, repeated wildcards collapse (1.*.* gives
// 1.*), and the = before a wildcard is dropped.
TEST(VersionReqTest, PrintedForm) {
  struct Case {
    const char* text;
    const char* printed;
  };
  const Case cases[] = {
      {"1.2", "^1.2"},
      {"1.2.3", "^1.2.3"},
      {"^2", "^2"},
      {">= 1.0 ,<2.0", ">=1.0, <2.0"},
      {"  >1.2.3  ,  <= 2  ", ">1.2.3, <=2"},
      {"~1.2.3-beta.1", "~1.2.3-beta.1"},
      {"=1.2.3+build", "=1.2.3"},
      {"<1", "<1"},
      {"*", "*"},
      {" * ", "*"},
      {"1.*", "1.*"},
      {"=1.*", "1.*"},
      {"1.*.*", "1.*"},
      {"1.x", "1.*"},
      {"1.2.X", "1.2.*"},
      {"*.*", "*"},
      {"1.2.*, <1.2.5", "1.2.*, <1.2.5"},
  };
  for (const auto& c : cases) {
    auto req = VersionReq::parse(c.text);
    ASSERT_TRUE(req.has_value()) << c.text << ": " << req.error().to_string();
    EXPECT_EQ(req->to_string(), c.printed) << c.text;
    // The printed form reads back as the same requirement.
    auto again = VersionReq::parse(req->to_string());
    ASSERT_TRUE(again.has_value()) << req->to_string();
    // Compares the parsed values and not their texts. For =1.2.3+build the second parse sees just
    // =1.2.3, so the two are equal only if the build metadata plays no part in the comparison.
    EXPECT_EQ(*again, *req) << c.text;
  }
}

// Wildcards follow rules of their own. The operators >=, ^ and ~ refuse them, 1.*.3 fails because
// a number cannot follow a wildcard, and a lone * allows no second comparator on either side,
// while 1.2.* may be combined, as the printed forms show. =>1 fails at the '>' because the '=' is
// already a complete operator, and 1.2-beta fails because a pre-release needs all three numbers
// before it.
TEST(VersionReqTest, ErrorTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "empty string, expected a version requirement"},
      {"   ", "empty string, expected a version requirement"},
      {">=", "unexpected end of input while parsing major version number"},
      {"1.0,", "unexpected end of input while parsing major version number"},
      {"1.", "unexpected end of input while parsing minor version number"},
      {"1.*.", "unexpected end of input while parsing patch version number"},
      {"01.2", "invalid leading zero in major version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {">18446744073709551616", "value out of range for major version number (the largest is 18446744073709551615)"},
      {"latest", "unexpected character 'l' while parsing major version number"},
      {"=>1", "unexpected character '>' while parsing major version number"},
      {",1", "unexpected character ',' while parsing major version number"},
      {"1.0,,2", "unexpected character ',' while parsing major version number"},
      {">=1.0 <2.0", "expected comma after minor version number, found '<'"},
      {"1.2.3 1.2.4", "expected comma after patch version number, found '1'"},
      {"1.2-beta", "unexpected character '-' after minor version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"1.2.3;", "unexpected character ';' after patch version number"},
      {">=1.*", "unexpected wildcard after operator '>='"},
      {"^*", "unexpected wildcard after operator '^'"},
      {"~1.2.*", "unexpected wildcard after operator '~'"},
      {"1.*.3", "unexpected character '3' after wildcard"},
      {"1.*-pre", "unexpected character '-' after wildcard"},
      {"* x", "unexpected character 'x' after wildcard"},
      {"*, <2", "wildcard '*' must be the only comparator in a version requirement"},
      {"<2, *", "wildcard '*' must be the only comparator in a version requirement"},
  };
  for (const auto& c : cases) {
    auto req = VersionReq::parse(c.text);
    // On failure the message names what was wrongly accepted. gtest evaluates it only then, so req
    // is dereferenced only when it holds a value.
    ASSERT_FALSE(req.has_value()) << c.text << " parsed as " << req->to_string();
    EXPECT_EQ(req.error().to_string(), c.message) << c.text;
  }
}

TEST(SemverErrorTest, DebugFormQuotesTheMessage) {
  auto leading = Version::parse("1.02.0");
  ASSERT_FALSE(leading.has_value());
  EXPECT_EQ(leading.error().debug_string(),
            "SemverError { kind: LeadingZero, message: \"invalid leading zero in minor version number\" }");

  auto quote = Version::parse("1.2.3\"");
  ASSERT_FALSE(quote.has_value());
  EXPECT_EQ(quote.error().debug_string(),
            "SemverError { kind: UnexpectedCharAfter, message: \"unexpected character '\\\"' after patch "
            "version number\" }");

  // The length counts the five characters of 1.2.3 and the control byte. A hex escape takes in all
  // hex digits that follow it, so \x01 stands at the end of the literal.
  auto control = Version::parse(std::string_view("1.2.3\x01", 6));
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error().to_string(), "unexpected character '\\u{1}' after patch version number");
  EXPECT_EQ(control.error().debug_string(),
            "SemverError { kind: UnexpectedCharAfter, message: \"unexpected character '\\\\u{1}' after patch "
            "version number\" }");
}

}  // namespace
}  // namespace kyr::core::semver
