// The JSON reader beyond the golden table: nesting limit, number kinds, repeated
// member names in large objects, and agreement with nlohmann's own parser on a
// large mixed document.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/formats/json/parse.hpp"
#include "core/formats/json/pull_reader.hpp"

namespace {

using kyr::core::json::parse;
using Json = nlohmann::ordered_json;

// An object level needs a member name, so it opens with 5 bytes, {"a":, against 1 for an array.
// With '{' the caller must pass an inner value, since a name with nothing after it is not valid
// JSON.
std::string nested(int depth, char open, char close, std::string_view inner = "") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"a\":") : std::string(1, open);
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// The second text has 126 objects around one empty array, which is also 127 levels: both kinds
// draw on the same limit.
TEST(JsonReader, NestingUpTo127LevelsIsRead) {
  EXPECT_TRUE(parse(nested(127, '[', ']')).has_value());
  EXPECT_TRUE(parse(nested(126, '{', '}', "[]")).has_value());
}

TEST(JsonReader, The128thOpenLevelIsRefusedAtItsBracket) {
  auto arrays = parse(nested(128, '[', ']'));
  ASSERT_FALSE(arrays.has_value());
  EXPECT_EQ(arrays.error().to_string(), "recursion limit exceeded at line 1 column 128");

  // 127 objects, then an array as the 128th level: `{"a":` is 5 bytes per level.
  auto mixed = parse(nested(127, '{', '}', "[1]"));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().to_string(), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, DeepInputNeverRecursesPastTheLimit) {
  // A hundred thousand open brackets: refused at the limit, without exhausting the stack.
  auto deep = parse(std::string(100000, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

// Skipping builds no value but still has to follow the nesting, so it needs the same count of
// levels as parse.
TEST(JsonReader, SkippedValuesObeyTheNestingLimitToo) {
  const std::string too_deep = nested(128, '[', ']');
  kyr::core::json::PullReader reader(too_deep);
  auto st = reader.ignore_value();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().to_string(), "recursion limit exceeded at line 1 column 128");
  const std::string deep_enough = nested(127, '[', ']');
  kyr::core::json::PullReader ok(deep_enough);
  EXPECT_TRUE(ok.ignore_value().has_value());
}

TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Json::value_t kind;
  };
  // Whole numbers stay integers up to 2^64 - 1 and down to -2^63; one step beyond either end
  // becomes a double. "-0" is a double because an integer can't hold the sign of zero.
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-1", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"-0", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"1e0", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(value->type(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  // -0.0 compares equal to 0.0, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
}

TEST(JsonReader, FloatsAreCorrectlyRounded) {
  // Long mantissas and extreme exponents must give the nearest double.
  const char* texts[] = {"0.1", "2.2250738585072011e-308", "4.9e-324", "1.7976931348623157e308",
                         "123456789012345678901234567890", "0.30000000000000004441"};
  for (const char* text : texts) {
    auto value = parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    // Exact comparison is intended: strtod gives the reference value, and a result one unit off in
    // the last place must fail.
    EXPECT_EQ(value->get<double>(), std::strtod(text, nullptr)) << text;
  }
  // Too large and too small are treated differently: 1.8e308 is above the largest double and is
  // refused, while -1e-400 is accepted and becomes zero.
  EXPECT_FALSE(parse("1.8e308").has_value());
  EXPECT_EQ(parse("-1e-400")->get<double>(), 0.0);
}

TEST(JsonReader, RepeatedNamesInLargeObjectsKeepFirstPlaceAndLastValue) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // k3 and k99 repeat earlier names and k100 is new, so 100 members become 101 and not 103.
  text += "\"k3\":\"three\",\"k99\":null,\"k100\":100}";
  auto value = parse(text);
  ASSERT_TRUE(value.has_value());
  ASSERT_EQ(value->size(), 101u);
  auto it = value->begin();
  EXPECT_EQ(it.key(), "k0");
  std::advance(it, 3);
  EXPECT_EQ(it.key(), "k3");
  EXPECT_EQ(*it, "three");
  EXPECT_TRUE((*value)["k99"].is_null());
  // An ordered_json object is a vector of pairs in insertion order, so back() is the member added
  // last.
  const auto& members = value->get_ref<const Json::object_t&>();
  EXPECT_EQ(members.back().first, "k100");
}

TEST(JsonReader, KeysMustBeUtf8) {
  auto value = parse("{\"a\xff\":1}");
  ASSERT_FALSE(value.has_value());
  // The bad byte is at column 4; column 5 is the closing quote after it.
  EXPECT_EQ(value.error().to_string(), "invalid unicode code point at line 1 column 5");
}

TEST(JsonReader, AgreesWithNlohmannOnALargeDocument) {
  // The fixed seed gives the same document on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  Json doc = Json::array();
  for (int i = 0; i < 2000; ++i) {
    // nlohmann reads a braced list as an object when each item is a pair starting with a string,
    // and otherwise as an array, so item is an object and tags an array. The cast comes before the
    // minus because negating the unsigned result would wrap.
    Json item = {{"id", i},
                 {"name", "item-" + std::to_string(rng())},
                 {"neg", -static_cast<std::int64_t>(rng())},
                 {"ratio", static_cast<double>(rng()) / 7.0},
                 {"tags", {"a", "b\n\"c\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}},
                 {"flag", i % 2 == 0},
                 {"none", nullptr},
                 {"nested", {{"x", {1, 2, {{"y", "z"}}}}}}};
    doc.push_back(item);
  }
  const std::string text = doc.dump(2);
  auto ours = parse(text);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(*ours, Json::parse(text));
  // Comparing with doc itself also catches a mistake that both parsers might share.
  EXPECT_EQ(ours->dump(), doc.dump());
}

}  // namespace
