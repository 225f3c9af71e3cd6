// The TOML reader's value tree: order, spans, number classes, structural rules that
// decide between a new table and a duplicate, the depth limit and number checks.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/formats/toml/json_conversion.hpp"
#include "core/formats/toml/number_check.hpp"
#include "core/formats/toml/parser.hpp"

namespace {

namespace toml = kyr::core::toml;

// Gives the source text a span covers, so that most checks can name text instead of offsets. The
// result points into text, which has to outlive it. An end past the text is clipped by substr, but
// a begin past it throws std::out_of_range.
std::string_view cut(std::string_view text, toml::Span span) { return text.substr(span.begin, span.size()); }

// Returns a value, so it cannot use gtest's fatal assertions: a failed parse is recorded, and the
// caller goes on with a default Value.
toml::Value parse_ok(std::string_view text, const toml::ParseOptions& options = {}) {
  auto document = toml::parse(text, options);
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().to_string());
  return document ? std::move(*document) : toml::Value{};
}

// The keys are written in the order zeta, Beta, alpha, section, so the expected list matches
// neither the source order nor an order that ignores case: 'B' (0x42) sorts before 'a' (0x61).
TEST(TomlParser, TableEntriesAreInByteOrderWithKeyAndValueSpans) {
  const std::string text =
      "zeta = 1\n"
      "\"Beta\" = 'b'\n"
      "alpha.x = [1, 2]\n"
      "\n"
      "[section]\n"
      "\"\xC3\xA9\" = { k = true }\n";
  const toml::Value root = parse_ok(text);
  EXPECT_EQ(root.span(), (toml::Span{0, text.size()}));
  const toml::Table& table = *root.as_table();
  std::vector<std::string> keys;
  for (const auto& entry : table) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Beta", "alpha", "section", "zeta"}));

  const auto* beta = table.find_entry("Beta");
  ASSERT_NE(beta, nullptr);
  // The key is stored without its quotes, but its span includes them, so an error can mark the key
  // as it was written.
  EXPECT_EQ(cut(text, beta->key_span), "\"Beta\"");
  EXPECT_EQ(cut(text, beta->value.span()), "'b'");

  const auto* alpha = table.find_entry("alpha");
  ASSERT_NE(alpha, nullptr);
  // Each part of the dotted key alpha.x has a span of its own: alpha belongs to the table it
  // creates, x to the entry inside it.
  EXPECT_EQ(cut(text, alpha->key_span), "alpha");
  const auto* x = alpha->value.as_table()->find_entry("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(cut(text, x->key_span), "x");
  EXPECT_EQ(cut(text, x->value.span()), "[1, 2]");
  EXPECT_EQ(cut(text, x->value.as_array()->items[1].span()), "2");

  const auto* section = table.find_entry("section");
  ASSERT_NE(section, nullptr);
  // A table opened by a header has that header as its span, brackets included, and not the lines
  // below it. An inline table, further down, spans its braces.
  EXPECT_EQ(cut(text, section->value.span()), "[section]");
  const auto* e_acute = section->value.as_table()->find_entry("\xC3\xA9");
  ASSERT_NE(e_acute, nullptr);
  EXPECT_EQ(cut(text, e_acute->value.span()), "{ k = true }");
  EXPECT_EQ(table.find("missing"), nullptr);
}

// [item.sub] goes into the latest element of the array, which is why sub is looked up in the
// second one.
TEST(TomlParser, ArrayOfTablesElementsKeepTheirHeaders) {
  const std::string text = "[[item]]\nn = 1\n[[item]]\nn = 2\n[item.sub]\nm = 3\n";
  const toml::Value root = parse_ok(text);
  const toml::Value& items = *root.as_table()->find("item");
  ASSERT_TRUE(items.is_array());
  ASSERT_EQ(items.as_array()->items.size(), 2u);
  // The array's span reaches from its first header to the end of its last one. "n = 2" starts at
  // 24, and taking off the newline before it gives 23, the end of the second [[item]].
  EXPECT_EQ(items.span(), (toml::Span{0, text.find("n = 2") - 1}));
  const toml::Value& second = items.as_array()->items[1];
  EXPECT_EQ(cut(text, second.span()), "[[item]]");
  // Both headers read the same, so the cut text alone cannot tell them apart. Searching from 1
  // skips the header at 0 and finds the one at 15.
  EXPECT_EQ(second.span().begin, text.find("[[item]]", 1));
  EXPECT_EQ(cut(text, second.as_table()->find("sub")->span()), "[item.sub]");
}

// decimal is the value in plain form, without underscores, plus sign or base prefix:
// 0xffff_ffff_ffff_ffff becomes 18446744073709551615. literal is the text as written, which the
// parsed integer must keep.
struct IntegerCase {
  const char* literal;
  toml::IntegerClass integer_class;
  const char* decimal;
};

void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.literal; }

class TomlIntegers : public ::testing::TestWithParam<IntegerCase> {};

// The classes are tried in the order I64, U64, I128, U128, and what fits none of them is Overflow.
// Such a literal still parses and still has its decimal text; refusing it is left to later checks.
TEST_P(TomlIntegers, LiteralIsClassifiedByTheFirstTypeThatHoldsIt) {
  const IntegerCase& c = GetParam();
  const std::string text = std::string("v = ") + c.literal;
  const toml::Value root = parse_ok(text);
  const toml::Integer* integer = root.as_table()->find("v")->as_integer();
  ASSERT_NE(integer, nullptr);
  EXPECT_EQ(integer->literal, c.literal);
  EXPECT_EQ(integer->integer_class, c.integer_class);
  EXPECT_EQ(integer->decimal(), c.decimal);
  EXPECT_EQ(integer->as_i64().has_value(), c.integer_class == toml::IntegerClass::I64);
  // The unsigned reading also takes I64 numbers that are not negative. The sign is looked up in
  // decimal and not in the literal, because -0 is written with a minus but has the value 0 and
  // fits.
  const bool fits_u64 = (c.integer_class == toml::IntegerClass::I64 && c.decimal[0] != '-') ||
                        c.integer_class == toml::IntegerClass::U64;
  EXPECT_EQ(integer->as_u64().has_value(), fits_u64);
}

// Most of the large rows sit at the edge of a type. 9223372036854775807 is the last I64 and the
// next number is U64; on the negative side -9223372036854775809 goes straight to I128, as no
// unsigned type can hold it. 340282366920938463463374607431768211455 is the last U128, and one
// more is Overflow.
INSTANTIATE_TEST_SUITE_P(
    Classes, TomlIntegers,
    ::testing::Values(IntegerCase{"0", toml::IntegerClass::I64, "0"}, IntegerCase{"-0", toml::IntegerClass::I64, "0"},
                      IntegerCase{"+42", toml::IntegerClass::I64, "42"},
                      IntegerCase{"1_000", toml::IntegerClass::I64, "1000"},
                      IntegerCase{"0xff", toml::IntegerClass::I64, "255"},
                      IntegerCase{"0o17", toml::IntegerClass::I64, "15"},
                      IntegerCase{"0b101", toml::IntegerClass::I64, "5"},
                      IntegerCase{"9223372036854775807", toml::IntegerClass::I64, "9223372036854775807"},
                      IntegerCase{"-9223372036854775808", toml::IntegerClass::I64, "-9223372036854775808"},
                      IntegerCase{"9223372036854775808", toml::IntegerClass::U64, "9223372036854775808"},
                      IntegerCase{"0xffff_ffff_ffff_ffff", toml::IntegerClass::U64, "18446744073709551615"},
                      IntegerCase{"18446744073709551616", toml::IntegerClass::I128, "18446744073709551616"},
                      IntegerCase{"-9223372036854775809", toml::IntegerClass::I128, "-9223372036854775809"},
                      IntegerCase{"-170141183460469231731687303715884105728", toml::IntegerClass::I128,
                                  "-170141183460469231731687303715884105728"},
                      IntegerCase{"170141183460469231731687303715884105728", toml::IntegerClass::U128,
                                  "170141183460469231731687303715884105728"},
                      IntegerCase{"340282366920938463463374607431768211455", toml::IntegerClass::U128,
                                  "340282366920938463463374607431768211455"},
                      IntegerCase{"340282366920938463463374607431768211456", toml::IntegerClass::Overflow,
                                  "340282366920938463463374607431768211456"},
                      IntegerCase{"-170141183460469231731687303715884105729", toml::IntegerClass::Overflow,
                                  "-170141183460469231731687303715884105729"}));

// Checks the numbers themselves, where the cases above compare class and text. The lowest __int128
// is the delicate one: its magnitude is one more than the highest positive value, so it cannot be
// read as a positive __int128 and then negated. The complement of zero gives the highest unsigned
// value, for which C++ has no literal.
TEST(TomlParser, IntegersBeyondSixtyFourBitsKeepTheirValue) {
  const toml::Value root = parse_ok("a = -170141183460469231731687303715884105728\nb = 0xffffffffffffffffffffffffffffffff\n");
  EXPECT_EQ(*root.as_table()->find("a")->as_integer()->as_i128(), std::numeric_limits<__int128>::min());
  EXPECT_EQ(*root.as_table()->find("b")->as_integer()->as_u128(), ~static_cast<unsigned __int128>(0));
}

// The overflow flag separates a finite literal that became infinite from an infinity that was
// written as such: -1.8e308 and -inf both hold negative infinity, but only the first is flagged.
// Rounding a tiny number to zero does not count as overflow, and the largest double has to pass
// unflagged.
TEST(TomlParser, FloatsOverflowOnlyWhenWrittenFinite) {
  const toml::Value root = parse_ok("big = -1.8e308\nsmall = 1e-400\nmax = 1.7976931348623157e308\ninf = -inf\n");
  const auto& table = *root.as_table();
  EXPECT_TRUE(table.find("big")->as_float()->overflow);
  EXPECT_EQ(table.find("big")->as_float()->value, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(table.find("big")->as_float()->literal, "-1.8e308");
  EXPECT_FALSE(table.find("small")->as_float()->overflow);
  EXPECT_EQ(table.find("small")->as_float()->value, 0.0);
  EXPECT_FALSE(table.find("max")->as_float()->overflow);
  EXPECT_EQ(table.find("max")->as_float()->value, std::numeric_limits<double>::max());
  EXPECT_FALSE(table.find("inf")->as_float()->overflow);
}

TEST(TomlParser, DatetimesKeepKindAndComponents) {
  const toml::Value root = parse_ok("a = 1979-05-27 07:32:05.25-07:30\nb = 1979-05-27T07:32:05\nc = 1979-05-27\nd = 23:59:60\n");
  const auto& t = *root.as_table();
  const toml::Datetime& a = *t.find("a")->as_datetime();
  EXPECT_EQ(a.kind, toml::DatetimeKind::OffsetDateTime);
  // The sign applies to the hours and the minutes alike: -07:30 is -(7 * 60 + 30) = -450.
  EXPECT_EQ(a.offset_minutes, -450);
  EXPECT_EQ(a.nanosecond, 250'000'000u);
  // The kept text has a T where the source had a space, while the fraction stays as written, .25,
  // and is not padded to nine digits.
  EXPECT_EQ(a.text, "1979-05-27T07:32:05.25-07:30");
  EXPECT_EQ(t.find("b")->as_datetime()->kind, toml::DatetimeKind::LocalDateTime);
  EXPECT_EQ(t.find("c")->as_datetime()->kind, toml::DatetimeKind::LocalDate);
  EXPECT_EQ(t.find("d")->as_datetime()->kind, toml::DatetimeKind::LocalTime);
  // Second 60 is accepted, as for a leap second, and is kept as written.
  EXPECT_EQ(t.find("d")->as_datetime()->text, "23:59:60");
}

struct StructureCase {
  const char* name;
  const char* text;
  const char* fault;  // the text the error points at; null when the text is valid
};

void PrintTo(const StructureCase& c, std::ostream* os) { *os << c.name; }

class TomlStructure : public ::testing::TestWithParam<StructureCase> {};

// A row without a fault only has to parse. For the others the span must cover exactly the key that
// collides, not the whole header or line.
TEST_P(TomlStructure, RedefinitionIsADuplicateKeyAtTheRepeatedKey) {
  const StructureCase& c = GetParam();
  const std::string text = c.text;
  auto document = toml::parse(text);
  if (c.fault == nullptr) {
    EXPECT_TRUE(document.has_value()) << document.error().to_string();
    return;
  }
  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error().kind, toml::TomlError::Kind::DuplicateKey);
  EXPECT_EQ(document.error().message(), "duplicate key");
  ASSERT_TRUE(document.error().span());
  // The last occurrence of the fault text is the repeated one.
  EXPECT_EQ(document.error().span()->begin, text.rfind(c.fault));
  EXPECT_EQ(cut(text, *document.error().span()), c.fault);
}

// A table implied by [a.b] may still be opened once by [a]. A table made by dotted keys can gain
// more dotted keys, or headers below it such as [a.b.d], but no header of its own; inline tables
// and static arrays are closed. When a path runs into a value, the fault is the part that hits it:
// for a.b = 1 followed by a.b.c = 2 that is b. The test finds the fault with rfind, so in a new
// row its text must not occur again after the repeated key.
INSTANTIATE_TEST_SUITE_P(
    Rules, TomlStructure,
    ::testing::Values(
        StructureCase{"KeyTwice", "a = 1\nb = 2\na = 3\n", "a"},
        StructureCase{"QuotedAndBareKeyAreTheSame", "key = 1\n\"key\" = 2\n", "\"key\""},
        StructureCase{"TableTwice", "[t]\n[u]\n[t]\n", "t"},
        StructureCase{"ImplicitTableDefinedLater", "[a.b]\n[a]\n", nullptr},
        StructureCase{"ImplicitTableDefinedTwice", "[a.b]\n[a]\n[a]\n", "a"},
        StructureCase{"KeyOverImplicitTable", "[a.b]\n[a]\nb = 1\n", "b"},
        StructureCase{"HeaderOverValue", "a = 1\n[a]\n", "a"},
        StructureCase{"HeaderThroughValue", "a = 1\n[a.b]\n", "a"},
        StructureCase{"HeaderIntoInlineTable", "a = {b = 1}\n[a.c]\n", "a"},
        StructureCase{"DottedKeyIntoInlineTable", "a = {b = 1}\na.c = 2\n", "a"},
        StructureCase{"DottedKeyInsideInlineTableIntoInnerInline", "a = {b = {c = 1}, b.d = 2}\n", "b"},
        StructureCase{"DottedKeysShareATable", "a.b = 1\na.c = 2\n", nullptr},
        StructureCase{"DottedKeyOverValue", "a.b = 1\na.b.c = 2\n", "b"},
        StructureCase{"HeaderOverDottedTable", "[a]\nb.c = 1\n[a.b]\n", "b"},
        StructureCase{"HeaderBelowDottedTable", "[a]\nb.c = 1\n[a.b.d]\n", nullptr},
        StructureCase{"DottedKeyIntoHeaderTable", "[a.b.c]\n[a]\nb.c.t = 1\n", "b"},
        StructureCase{"ArrayOfTablesAppends", "[[a]]\nx = 1\n[[a]]\nx = 2\n[a.sub]\n", nullptr},
        StructureCase{"ArrayOfTablesOverStaticArray", "a = [1]\n[[a]]\n", "a"},
        StructureCase{"TableOverArrayOfTables", "[[a]]\n[a]\n", "a"},
        StructureCase{"ArrayOfTablesOverTable", "[a]\n[[a]]\n", "a"},
        StructureCase{"HeaderIntoStaticArray", "a = [{}]\n[a.b]\n", "a"},
        StructureCase{"KeyTwiceInInlineTable", "t = {x = 1, x = 2}\n", "x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each row holds one fault. Besides the position, the loop checks that parse itself has attached
// the full source and that a syntax error carries no key path.
TEST(TomlParser, SyntaxErrorsPointAtTheFault) {
  struct Case {
    std::string text;
    std::string fault;  // text at the error location; empty for end of text
  };
  const Case cases[] = {
      {"a = \"\xC3\x28\"\n", "\xC3"},              // invalid UTF-8 in a string
      {"# \xFF comment\n", "\xFF"},                // and in a comment
      {"a = 1 # bell \x07\n", "\x07"},             // control character in a comment
      {"a = \"tab\tok, nul \x01 not\"\n", "\x01"},  // control character in a string
      {"a = 01\n", "01"},                          // leading zero
      {"a = 1__0\n", "1__0"},
      {"a = 2021-02-29\n", "2021-02-29"},          // not a leap year
      {"a = \"\\uD800\"\n", "\\uD800"},           // surrogate
      {"a = [1 2]\n", "2"},
      {"a = 1\rb = 2\n", "\r"},                    // lone carriage return
      {"[a\n", "\n"},
      {"a = \"\"\"x\"\"\"\"\"\"\n", "\""},         // six closing quotes
      {"a = \"\\U00e", "\\U00e"},             // escape cut off by the end of the text
      {"a = ", ""},
  };
  for (const Case& c : cases) {
    auto document = toml::parse(c.text);
    ASSERT_FALSE(document.has_value()) << c.text;
    const toml::TomlError& error = document.error();
    EXPECT_EQ(error.kind, toml::TomlError::Kind::Syntax) << c.text;
    ASSERT_TRUE(error.span()) << c.text;
    // Matters most for the rows that break off early: with "\U00e the text ends inside the escape,
    // and a span sized for a complete one would reach beyond it.
    EXPECT_LE(error.span()->end, c.text.size()) << c.text;
    EXPECT_TRUE(error.key_path().empty());
    EXPECT_EQ(error.source() ? *error.source() : std::string(), c.text);
    if (c.fault.empty()) {
      // Comparing an empty prefix would succeed at every position, so faults at the end of the
      // text are checked by offset: for "a = " the error must begin at 4.
      EXPECT_EQ(error.span()->begin, c.text.size()) << c.text;
    } else {
      // Only the start of the marked text is compared, so an error may cover more than the fault
      // named in the row.
      EXPECT_EQ(cut(c.text, *error.span()).substr(0, c.fault.size()), c.fault) << c.text << error.to_string();
    }
  }
}

// Each table or array is one level, however it is written, and plain values add none. In a.b.c =
// [[1]] the tables a and b are levels 1 and 2, the outer array is 3 and the inner one 4, which is
// too deep. An array of tables counts twice, for itself and its element, so [[a.b]] just fits and
// [[a.b.c]] does not.
TEST(TomlParser, NestingLimitCountsHeadersDottedKeysAndInlineValues) {
  const toml::ParseOptions options{.max_depth = 3};
  // Three levels below the root are allowed, the fourth is not.
  EXPECT_TRUE(toml::parse("[a.b.c]\n", options).has_value());
  EXPECT_TRUE(toml::parse("a.b = [1]\n", options).has_value());
  EXPECT_TRUE(toml::parse("a = [{b = []}]\n", options).has_value());
  EXPECT_TRUE(toml::parse("[[a.b]]\n", options).has_value());  // the array and its element
  const char* too_deep[] = {"[a.b.c.d]\n", "a.b.c = [[1]]\n", "a = [{b = [[]]}]\n", "[a]\nb.c = {d = []}\n", "[[a.b.c]]\n"};
  for (const char* text : too_deep) {
    auto document = toml::parse(text, options);
    ASSERT_FALSE(document.has_value()) << text;
    EXPECT_EQ(document.error().kind, toml::TomlError::Kind::NestingTooDeep) << text;
    EXPECT_EQ(document.error().message(), "nesting deeper than 3 levels");
  }
}

// Runs with the default limit, so the defaults alone must stop these inputs. The runs of brackets
// and braces are never closed, so getting NestingTooDeep and not a syntax error shows that the
// parser gives up at the limit instead of descending to the end of the text. The dotted keys are
// complete and well formed apart from their depth, and check the same for headers and plain keys.
TEST(TomlParser, HostileNestingIsRefusedWithoutExhaustingTheStack) {
  std::string dotted = "k";
  std::string inline_tables = "x = ";
  for (int i = 0; i < 50000; ++i) inline_tables += "{a = ";
  for (int i = 0; i < 50000; ++i) dotted += ".k";
  for (const std::string& text : {"a = " + std::string(200000, '['), inline_tables,
                                  "[" + dotted + "]\n", dotted + " = 1\n"}) {
    auto document = toml::parse(text);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().kind, toml::TomlError::Kind::NestingTooDeep);
  }
}

// The text has the bad float first, yet the integer is reported, because the check walks the
// tables in key order and a comes before b.
TEST(TomlNumberCheck, FirstOutOfRangeLiteralInKeyOrderWithItsPath) {
  const std::string text =
      "b = 1e999\n"
      "a = [1, {y = 2, x = 123456789012345678901234567890123456789012}]\n";
  const toml::Value root = parse_ok(text);
  auto error = toml::check_number_ranges(root);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "integer number overflowed");
  // The path holds table keys only; the position in the array, here the second element, is left
  // out.
  EXPECT_EQ(error->key_path(), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(cut(text, *error->span()), "123456789012345678901234567890123456789012");

  // Paths are relative to the value the check starts from: starting at the float itself, there is
  // no key to report.
  auto only_float = toml::check_number_ranges(*root.as_table()->find("b"));
  ASSERT_TRUE(only_float);
  EXPECT_EQ(only_float->message(), "floating-point number overflowed");
  EXPECT_TRUE(only_float->key_path().empty());

  // 128-bit integers and tiny floats are in range here; only JSON refuses the former.
  EXPECT_FALSE(toml::check_number_ranges(parse_ok("a = -170141183460469231731687303715884105728\nb = 1e-999\n")));
}

// 18446744073709551616 is one more than an unsigned 64-bit integer can hold. The TOML tree keeps
// it as a 128-bit integer, so parsing succeeds and it is the conversion to JSON that fails.
TEST(TomlJson, FailureCarriesTheNumberAndItsKeys) {
  const std::string text = "[ext]\nlist = [{n = 18446744073709551616}]\n";
  const toml::Value root = parse_ok(text);
  auto json = toml::to_json(root);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message(), "JSON number out of range");
  EXPECT_EQ(json.error().key_path(), (std::vector<std::string>{"ext", "list", "n"}));
  EXPECT_EQ(cut(text, *json.error().span()), "18446744073709551616");
}

// The members come out as x, y, z, although the text has them the other way round. JSON has no
// NaN, so y becomes null, and the date turns into an object with a single member that holds its
// text. 18446744073709551615 has to come through exactly, which it could not as a double.
TEST(TomlJson, TableMembersFollowKeyOrderAndDatetimesBecomeTaggedObjects) {
  auto json = toml::to_json(parse_ok("z = 1979-05-27\ny = nan\nx = [1.5, 18446744073709551615]\n"));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->dump(), R"({"x":[1.5,18446744073709551615],"y":null,"z":{"$__toml_private_datetime":"1979-05-27"}})");
}

}  // namespace
