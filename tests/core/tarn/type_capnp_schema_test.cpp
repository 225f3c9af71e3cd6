// Schema texts of manifest types: every tests/fixtures/tarn/capnp/NAME.toml (a
// module name, a version and one type) must render exactly NAME.capnp.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "core/formats/record/toml_source.hpp"
#include "core/formats/toml/parser.hpp"
#include "core/tarn/type_capnp_schema.hpp"
#include "core/tarn/type_reader.hpp"
#include "support/read_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kyr::core;
using namespace kyr::core::tarn;

using kyr::test::read_text;

TEST(CapnpSchema, FixturesRenderTheirGoldenText) {
  const fs::path dir = fs::path(KYR_SOURCE_DIR) / "tests" / "fixtures" / "tarn" / "capnp";
  int cases = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".toml") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++cases;
    const std::string source = read_text(entry.path());
    auto document = toml::parse(source);
    ASSERT_TRUE(document) << document.error().message();
    std::string module;
    std::string version;
    TypeDefinitions types;
    auto st = record::read_toml(*document, [&](record::Deserializer& d) {
      return record::read_struct(d, {.name = "Fixture"}, record::field("module", module),
                                 record::field("version", version),
                                 record::field("types", types).read_with(&parse_type_definitions));
    });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(types.size(), 1U);
    const auto& [name, definition] = *types.begin();
    auto text = render_capnp_schema(module, version, name, definition);
    ASSERT_TRUE(text);
    fs::path expected = entry.path();
    expected.replace_extension(".capnp");
    EXPECT_EQ(*text, read_text(expected));
  }
  EXPECT_GE(cases, 7);
}

TEST(CapnpSchema, IdIsTheDigestPrefixThatB3sumGives) {
  // The constant was taken from b3sum once; it holds whether or not the tool is here.
  EXPECT_EQ(capnp_schema_id("geo", "1.0.0", "Shape"), 0x7012773e4e4664a8ULL);
  // b3sum is installed with the build dependencies, so its absence is a failure.
  std::FILE* pipe = ::popen("printf '%s' 'geo:1.0.0:Shape' | b3sum --no-names 2>/dev/null", "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[128] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  const int status = ::pclose(pipe);
  ASSERT_EQ(status, 0) << "b3sum failed or is not installed";
  ASSERT_GE(n, 16U);
  const std::uint64_t from_tool = std::stoull(std::string(buffer, 16), nullptr, 16);
  EXPECT_EQ(capnp_schema_id("geo", "1.0.0", "Shape"), from_tool);
}

TEST(CapnpSchema, IdDependsOnModuleVersionAndTypeOnly) {
  // Texts equal in content but held in different buffers give the same id.
  const std::string module = std::string("ge") + "o";
  const std::string version = std::string("1.0.") + "0";
  EXPECT_EQ(capnp_schema_id(module, version, "Shape"), 0x7012773e4e4664a8ULL);
  EXPECT_NE(capnp_schema_id("geo", "1.0.0", "Shape"), capnp_schema_id("geo", "1.0.1", "Shape"));
  EXPECT_NE(capnp_schema_id("geo", "1.0.0", "Shape"), capnp_schema_id("geo", "1.0.0", "Point"));
  // The separators are part of the hashed text: moving a colon changes the id.
  EXPECT_NE(capnp_schema_id("geo:1", ".0.0", "Shape"), capnp_schema_id("geo", "1.0.0", "Shape"));
}

TEST(CapnpSchema, CaseConversionsOfVariantNames) {
  struct Row {
    const char* name;
    const char* pascal;
    const char* camel;
  };
  const Row rows[] = {
      {"circle", "Circle", "circle"},
      {"Circle", "Circle", "Circle"},
      {"square_box", "SquareBox", "squareBox"},
      {"a__b", "AB", "aB"},
      {"_x", "X", "X"},
      {"x_", "X", "x"},
      {"", "", ""},
      {"_", "", ""},
      {"HTTP_code", "HTTPCode", "HTTPCode"},
      {"v_2", "V2", "v2"},
      // Full Unicode upper case: one character may become several.
      {"\xC3\xA9t\xC3\xA9_\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9\xC3\x89t\xC3\xA9"},
      {"stra\xC3\x9F" "e_\xC3\x9F", "Stra\xC3\x9F" "eSS", "stra\xC3\x9F" "eSS"},
      {"\xEF\xAC\x81sh", "FIsh", "\xEF\xAC\x81sh"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(to_pascal_case(row.name), row.pascal);
    EXPECT_EQ(to_camel_case(row.name), row.camel);
  }
}

TEST(CapnpSchema, TypeNameMapping) {
  const std::pair<const char*, const char*> rows[] = {
      {"bool", "Bool"},       {"int8", "Int8"},         {"int16", "Int16"},     {"int32", "Int32"},
      {"int64", "Int64"},     {"uint8", "UInt8"},       {"uint16", "UInt16"},   {"uint32", "UInt32"},
      {"uint64", "UInt64"},   {"float32", "Float32"},   {"float64", "Float64"}, {"text", "Text"},
      {"data", "Data"},       {"bytes", "Data"},        {"uuid", "Data"},       {"timestamp", "Int64"},
      {"[int32]", "List(Int32)"}, {"[[bool]]", "List(List(Bool))"}, {"[Point]", "List(Point)"},
      {"[]", "List()"},       {"[", "["},               {"]", "]"},             {"", ""},
      {"Point", "Point"},     {"Text", "Text"},         {"string", "string"},   {"optional<text>", "optional<text>"},
      {"[optional<int8>]", "List(optional<int8>)"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(capnp_type_name(in), out) << in;
}

}  // namespace

namespace {

// Type texts come from untrusted manifests: deep nesting must neither exhaust the
// stack nor take quadratic time.
TEST(CapnpSchema, DeeplyNestedListsAreMappedWithoutRecursion) {
  constexpr std::size_t kDepth = 200000;
  const std::string type = std::string(kDepth, '[') + "uuid" + std::string(kDepth, ']');
  const std::string mapped = capnp_type_name(type);
  EXPECT_EQ(mapped.size(), kDepth * 6 + 4);
  EXPECT_TRUE(mapped.starts_with("List(List("));
  EXPECT_EQ(mapped.substr(kDepth * 5, 4), "Data");
  EXPECT_TRUE(is_primitive_type_name(type));
  EXPECT_FALSE(is_primitive_type_name(std::string(kDepth, '[') + "User" + std::string(kDepth, ']')));
}

}  // namespace
