// The record layer beyond the golden tables: the same record read from the three
// inputs, records that collect unknown keys, optional fields in positional form,
// nesting limits around free JSON data, and the rendered TOML error.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/formats/json/parse.hpp"
#include "core/formats/record/json_text.hpp"
#include "core/formats/record/json_value.hpp"
#include "core/formats/record/toml_source.hpp"
#include "core/formats/toml/parser.hpp"

namespace kyr::test {
// The defaulted comparison is what lets whole vectors of points be compared with one EXPECT_EQ.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
}  // namespace kyr::test

// The specialization stands outside kyr::test because it belongs to a template of
// kyr::core::record, and it must come before the first read of a Point below.
template <>
struct kyr::core::record::Reader<kyr::test::Point> {
  static Status read(Deserializer& d, kyr::test::Point& out) {
    // The order of the fields is also the order of the positional form: `[1,2]` gives x = 1 and y
    // = 2.
    return read_struct(d, {.name = "Point"}, field("x", out.x), field("y", out.y));
  }
};

namespace {

using namespace kyr::core;
using namespace kyr::core::record;
using kyr::test::Point;
using Json = nlohmann::ordered_json;

// A text that does not parse marks the test as failed but does not stop it; the caller then goes
// on with a default Value.
toml::Value toml_doc(std::string_view text) {
  auto doc = toml::parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().to_string());
  return doc ? *doc : toml::Value{};
}

TEST(RecordLayer, OneRecordReadsAlikeFromEveryInput) {
  const std::vector<Point> expected = {{1, 2}, {3, 4}};
  // One list mixes the positional and the keyed form. The keyed one has its keys in reverse and an
  // unknown key `z`, whose array is skipped.
  auto text = from_json_text<std::vector<Point>>(R"([[1,2],{"y":4,"x":3,"z":[true]}])");
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  EXPECT_EQ(*text, expected);

  auto value = from_json_value<std::vector<Point>>(*json::parse(R"([[1,2],{"y":4,"x":3}])"));
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ(*value, expected);

  // The root of a TOML document is a table, so the list needs a key and a record around it here,
  // unlike in the two JSON inputs.
  struct Top {
    std::vector<Point> points;
  } top;
  auto st = read_toml(toml_doc("points = [[1, 2], { y = 4, x = 3 }]"), [&](Deserializer& d) {
    return read_struct(d, {.name = "Top"}, field("points", top.points));
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(top.points, expected);
}

TEST(RecordLayer, IntegerRangesPerWidth) {
  EXPECT_EQ(from_json_text<std::uint8_t>("255").value(), 255);
  // The column is that of the last character of the number: 3 for `256`, and 11 for `-2147483649`
  // below, which lies one under the i32 minimum.
  EXPECT_EQ(from_json_text<std::uint8_t>("256").error().to_string(),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(from_json_text<std::int32_t>("-2147483649").error().to_string(),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(from_json_text<std::int64_t>("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(from_json_text<std::uint16_t>("-1").error().to_string(),
            "invalid value: integer `-1`, expected u16 at line 1 column 2");
  // An integer is accepted where a double is wanted, but a string holding a number is not
  // converted.
  EXPECT_EQ(from_json_text<double>("7").value(), 7.0);
  EXPECT_EQ(from_json_text<double>("\"7\"").error().to_string(),
            "invalid type: string \"7\", expected f64 at line 1 column 3");

  // The target is a plain 64-bit integer, so its type alone could not say usize; calling
  // read_usize by name puts that word into the error.
  std::uint64_t size = 0;
  auto st = read_json_text("-5", [&](Deserializer& d) { return read_usize(d, size); });
  EXPECT_EQ(st.error().to_string(), "invalid value: integer `-5`, expected usize at line 1 column 2");
}

// A record that keeps the keys it does not know, and has no positional form.
struct Placement {
  std::optional<std::uint32_t> replicas;
  std::map<std::string, std::string> constraints;
};

Status read_placement(Deserializer& d, Placement& out) {
  // Called with each key that matches no field. The value must be a string; any other type gives
  // an error, which is passed on and leaves the map unchanged.
  auto collect = [&](std::string_view key, Deserializer& value) -> Status {
    std::string text;
    if (auto st = read_string(value, text); !st) return st;
    out.constraints[std::string(key)] = text;
    return {};
  };
  // With `positional` off, an array is refused as a wrong type instead of being read field by
  // field.
  return read_struct(d, {.name = "PlacementSpec", .positional = false, .rest = collect},
                     field("replicas", out.replicas));
}

TEST(RecordLayer, RecordsCanCollectTheKeysTheyDoNotKnow) {
  Placement p;
  // `replicas` matches a field and so stays out of the constraints; the other two keys go to the
  // collector.
  auto st = read_toml(toml_doc("replicas = 2\nzone = \"a\"\ngpu = \"yes\""),
                      [&](Deserializer& d) { return read_placement(d, p); });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(p.replicas, 2u);
  EXPECT_EQ(p.constraints, (std::map<std::string, std::string>{{"gpu", "yes"}, {"zone", "a"}}));

  Placement from_datetime;
  struct Top {
    Placement placement;
  };
  // A TOML date reaches the record as a map with one special key. No field has that name, so the
  // collector stores the date as if it were an ordinary constraint.
  st = read_toml(toml_doc("placement = 1979-05-27"), [&](Deserializer& d) {
    return read_struct(d, {.name = "Top"}, field("placement", from_datetime).read_with(read_placement));
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(from_datetime.constraints,
            (std::map<std::string, std::string>{{"$__toml_private_datetime", "1979-05-27"}}));

  Placement unused;
  st = read_json_text("[2]", [&](Deserializer& d) { return read_placement(d, unused); });
  // Column 0 shows that the array is refused at its start, before its element is read.
  EXPECT_EQ(st.error().to_string(), "invalid type: sequence, expected struct PlacementSpec at line 1 column 0");
  st = read_toml(toml_doc("placement = [2]"), [&](Deserializer& d) {
    return read_struct(d, {.name = "Top"}, field("placement", unused).read_with(read_placement));
  });
  // The TOML message carries no position; the key path tells where the value was.
  EXPECT_EQ(st.error().message(), "invalid type: sequence, expected struct PlacementSpec");
  EXPECT_EQ(st.error().key_path(), (std::vector<std::string>{"placement"}));
}

TEST(RecordLayer, OptionalFieldsMayBeAbsentOnlyFromTheKeyedForm) {
  struct Check {
    std::string name;
    std::optional<std::string> health_check;
  } c;
  // All reads below fill the same `c`, so a value left by one read is still there when the next
  // begins.
  auto read = [&](Deserializer& d) {
    return read_struct(d, {.name = "Check"}, field("name", c.name), field("health_check", c.health_check));
  };
  ASSERT_TRUE(read_json_text(R"({"name":"a"})", read).has_value());
  EXPECT_FALSE(c.health_check.has_value());
  ASSERT_TRUE(read_json_text(R"({"name":"a","health_check":null})", read).has_value());
  EXPECT_FALSE(c.health_check.has_value());
  ASSERT_TRUE(read_json_text(R"(["a","/health"])", read).has_value());
  EXPECT_EQ(c.health_check, "/health");
  // The read before left "/health" in the field, so this also shows that an explicit null clears
  // an old value.
  ASSERT_TRUE(read_json_text(R"(["a",null])", read).has_value());
  EXPECT_FALSE(c.health_check.has_value());
  // In the positional form even an optional field needs its place. The error stands at the closing
  // bracket, the fifth character.
  EXPECT_EQ(read_json_text(R"(["a"])", read).error().to_string(),
            "invalid length 1, expected struct Check with 2 elements at line 1 column 5");
}

TEST(RecordLayer, FreeJsonDataKeepsKeysSortedAndLastValues) {
  // This JSON type keeps insertion order, so the sorted keys in the dump come from read_json and
  // not from the container. The second `b` replaces the first.
  Json out;
  ASSERT_TRUE(read_json_text(R"({"b":1,"a":{"d":1,"c":[2.5,null]},"b":3})",
                             [&](Deserializer& d) { return read_json(d, out); })
                  .has_value());
  EXPECT_EQ(out.dump(), R"({"a":{"c":[2.5,null],"d":1},"b":3})");
}

TEST(RecordLayer, FreeJsonDataCountsTowardsTheNestingLimit) {
  // The record's object and the `ext` map are two levels: 125 more may be opened.
  std::map<std::string, Json> ext;
  auto read = [&](Deserializer& d) { return read_struct(d, {.name = "Top"}, field("ext", ext)); };
  // Builds `depth` arrays inside one another, the innermost empty, as the value of `k`.
  auto doc = [](int depth) {
    return R"({"ext":{"k":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  EXPECT_TRUE(read_json_text(doc(125), read).has_value());
  auto st = read_json_text(doc(126), read);
  ASSERT_FALSE(st.has_value());
  // Twelve characters come before the first bracket, so column 138 is the 126th bracket: level
  // 128, counting the two outer maps.
  EXPECT_EQ(st.error().to_string(), "recursion limit exceeded at line 1 column 138");
}

TEST(RecordLayer, SkippedMembersAreCheckedAndLimitedToo) {
  struct Named {
    std::string name;
  } n;
  auto read = [&](Deserializer& d) { return read_struct(d, {.name = "Named"}, field("name", n.name)); };
  EXPECT_TRUE(read_json_text(R"({"x":[[{"y":"\u00e9"}],1e5],"name":"a"})", read).has_value());
  // The value of the unknown key `x` is still parsed in full: column 9 is the `2` that follows
  // without a comma.
  EXPECT_EQ(read_json_text(R"({"x":[1 2],"name":"a"})", read).error().to_string(),
            "expected `,` or `]` at line 1 column 9");
  // The object is one level and the arrays add 127, which makes 128. Five characters precede the
  // brackets, so the last opening one is at column 132, well before `name` is reached.
  const std::string deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"name":"a"})";
  EXPECT_EQ(read_json_text(deep, read).error().to_string(), "recursion limit exceeded at line 1 column 132");
}

TEST(RecordLayer, ValueFormCanUseTheGeneralWording) {
  std::string s;
  // A value already in memory has no text positions, so the error ends without a line and column.
  // The second read passes no options and gets the JSON wording, hence `1e20`.
  auto st = read_json_value(Json(nullptr), [&](Deserializer& d) { return read_string(d, s); },
                            {.wording = Wording::General});
  EXPECT_EQ(st.error().to_string(), "invalid type: unit value, expected a string");
  st = read_json_value(Json(1e20), [&](Deserializer& d) { return read_string(d, s); });
  EXPECT_EQ(st.error().to_string(), "invalid type: floating point `1e20`, expected a string");
}

TEST(RecordLayer, TomlErrorsRenderWithTheirLineAndKeyPath) {
  // The same text is parsed and later given to to_toml_error, which needs it to turn the error's
  // span into a line and to quote that line.
  const std::string text = "schema_version = \"3\"\n\n[module]\nname = 5\n";
  struct Module {
    std::string name;
  } module;
  std::string version;
  auto st = read_toml(toml_doc(text), [&](Deserializer& d) {
    // A local struct cannot have a Reader specialization, which must stand at namespace scope, so
    // the nested record gets its read function through read_with.
    return read_struct(d, {.name = "TarnManifest"}, field("schema_version", version),
                       field("module", module).read_with([](Deserializer& m, Module& out) {
                         return read_struct(m, {.name = "ModuleInfo"}, field("name", out.name));
                       }));
  });
  ASSERT_FALSE(st.has_value());
  const toml::TomlError rendered = to_toml_error(st.error(), text);
  EXPECT_EQ(rendered.key_path(), (std::vector<std::string>{"module", "name"}));
  // Lines and columns count from 1 here: `name = ` takes seven characters, so the 5 is at column
  // 8, under which the caret stands.
  EXPECT_EQ(rendered.to_string(),
            "TOML parse error at line 4, column 8\n"
            "  |\n"
            "4 | name = 5\n"
            "  |        ^\n"
            "invalid type: integer `5`, expected a string\n");
}

}  // namespace
