// The manifest reader and validation beyond the golden tables: a whole manifest
// with every section, the rendered error, the input limits and the error type.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "core/log/log_capture.hpp"
#include "core/formats/record/json_text.hpp"
#include "core/tarn/manifest_sections.hpp"
#include "core/tarn/manifest_toml.hpp"
#include "core/tarn/manifest_validation.hpp"
#include "core/tarn/tarn_error.hpp"
#include "core/validation/json_depth.hpp"
#include "manifest_dump.hpp"

namespace {

using namespace kyr::core;
using nlohmann::ordered_json;

std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(KYR_SOURCE_DIR) / "tests" / "fixtures" / "tarn" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ManifestReader, ManifestWithEverySectionReadsToTheExpectedRecord) {
  const std::string text = fixture("full_manifest.tarn");
  ordered_json expected = ordered_json::parse(fixture("full_manifest.json"));

  auto validated = tarn::validate_tarn_manifest(text);
  ASSERT_TRUE(validated) << validated.error().to_string();
  EXPECT_EQ(kyr::test::dump_manifest(*validated).dump(2), expected.dump(2));

  // Reading alone leaves the type descriptions empty; everything else is the same.
  auto read = tarn::parse_tarn_manifest_toml(text);
  ASSERT_TRUE(read) << read.error().to_string();
  expected["type_descriptions"] = ordered_json::object();
  EXPECT_EQ(kyr::test::dump_manifest(*read).dump(2), expected.dump(2));
  EXPECT_EQ(read->module.runtime_targets.front(), tarn::RuntimeTarget::Wasm);
}

TEST(ManifestReader, SectionOrderInTheTextChangesNothing) {
  const std::string a =
      "schema_version = \"3\"\n[module]\nname = \"m\"\nversion = \"1\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"l\"\nruntime_targets = []\n[health]\nfailure_threshold = 1\n[services]\nx = 5\n";
  const std::string b =
      "[services]\nx = 5\n[health]\nfailure_threshold = 1\n[module]\nname = \"m\"\nversion = \"1\"\n"
      "description = \"d\"\nauthor = \"a\"\nlicense = \"l\"\nruntime_targets = []\n";
  auto ra = tarn::parse_tarn_manifest_toml(a);
  auto rb = tarn::parse_tarn_manifest_toml(b);
  ASSERT_FALSE(ra);
  ASSERT_FALSE(rb);
  EXPECT_EQ(ra.error().message(), rb.error().message());
  EXPECT_EQ(ra.error().key_path(), rb.error().key_path());
}

TEST(ManifestReader, ErrorRendersAsFiveLinesWithGutterAndCarets) {
  const std::string text =
      "schema_version = \"3\"\n[module]\nname = \"m\"\nversion = \"1\"\ndescription = \"d\"\nauthor = \"a\"\n"
      "license = \"l\"\nruntime_targets = []\n[services.kv]\ndescription = \"d\"\ntimeout_ms = \"soon\"\n";
  auto result = tarn::parse_tarn_manifest_toml(text);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "TOML parse error at line 11, column 14\n"
            "   |\n"
            "11 | timeout_ms = \"soon\"\n"
            "   |              ^^^^^^\n"
            "invalid type: string \"soon\", expected u32\n");
  EXPECT_EQ(result.error().key_path(), (std::vector<std::string>{"services", "kv", "timeout_ms"}));

  // validate_tarn_manifest wraps the same text.
  auto validated = tarn::validate_tarn_manifest(text);
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().kind, tarn::TarnError::Kind::ParseError);
  EXPECT_EQ(validated.error().to_string(), "Parse error: Invalid TOML: " + result.error().to_string());
}

// The section readers are format-neutral; over JSON text the positional manifest
// needs positions 0, 1, 11 and 12 (assets and metadata have no absent value there).
TEST(ManifestReader, SectionReadersServeThePositionalJsonForm) {
  auto read = [](std::string_view text) -> std::string {
    tarn::TarnManifest m;
    auto st = record::read_json_text(text, [&](record::Deserializer& d) { return tarn::read_tarn_manifest(d, m); });
    if (!st) return st.error().to_string();
    return m.sandbox ? "sandbox" : "ok";
  };
  const std::string module = R"({"name":"m","version":"1","description":"d","author":"a","license":"l","runtime_targets":["wasm"]})";
  const std::string head = R"(["3", )" + module;
  EXPECT_EQ(read(head + ", {}, {}, {}, {}, {}, {}, {}, {}, {}, null, null]"), "ok");
  EXPECT_EQ(read(head + ", {}, {}, {}, {}, {}, {}, {}, {}, {}, null]"),
            "invalid length 12, expected struct TarnManifest with 18 elements at line 1 column 147");
  EXPECT_EQ(read(head + ", {}, {}, {}]"),
            "invalid length 11, expected struct TarnManifest with 18 elements at line 1 column 117");
}

TEST(ManifestReader, RefusesOversizedAndOverlyDeepTexts) {
  std::string big = "schema_version = \"3\"\n# ";
  big.append(tarn::kMaxManifestBytes, 'x');
  auto oversized = tarn::parse_tarn_manifest_toml(big);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message(), fmt::format("manifest is {} bytes, more than the limit of 1048576 bytes",
                                                     big.size()));
  auto validated = tarn::validate_tarn_manifest(big);
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().kind, tarn::TarnError::Kind::ParseError);

  // Nesting far past the cap is refused by the parser instead of overflowing the stack
  // of the readers that walk the tree.
  std::string deep = "schema_version = \"3\"\n[ext]\na = " + std::string(100000, '[') + std::string(100000, ']');
  auto nested = tarn::parse_tarn_manifest_toml(deep);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind, toml::TomlError::Kind::NestingTooDeep);
}

TEST(ManifestReader, JsonDepthReportsTheDepthFoundAndWarns) {
  kyr::core::log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  ordered_json value = 1;
  for (int i = 0; i < 32; ++i) value = ordered_json::array({value});
  EXPECT_TRUE(validation::check_json_depth(value));
  EXPECT_TRUE(validation::check_json_depth(ordered_json::array()));
  // A shallow first member does not hide a deep second one.
  ordered_json deep = 1;
  for (int i = 0; i < 40; ++i) deep = ordered_json::array({deep});
  auto result = validation::check_json_depth(ordered_json::object({{"a", 1}, {"b", deep}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Input validation failed for 'json': nesting depth 41 exceeds limit 32");
  EXPECT_EQ(capture.sink().count("JSON depth exceeds limit"), 1U);
}

TEST(TarnError, DisplayAndDebugTexts) {
  struct Row {
    tarn::TarnError error;
    std::string display;
    std::string debug;
  };
  const Row rows[] = {
      {tarn::TarnError::not_implemented(), "Not implemented", "NotImplemented"},
      {tarn::TarnError::parse_error("bad \"x\"\n"), "Parse error: bad \"x\"\n", "ParseError(\"bad \\\"x\\\"\\n\")"},
      {tarn::TarnError::validation_error("Duplicate ordinal @1"), "Validation error: Duplicate ordinal @1",
       "ValidationError { message: \"Duplicate ordinal @1\" }"},
      {tarn::TarnError::type_error("t"), "Type error: t", "TypeError(\"t\")"},
      {tarn::TarnError::io_error(std::make_error_code(std::errc::no_such_file_or_directory)),
       "IO error: No such file or directory (os error 2)",
       "IoError(Os { code: 2, message: \"No such file or directory\" })"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.to_string(), row.display);
    EXPECT_EQ(row.error.debug_string(), row.debug);
  }
  auto semver = semver::Version::parse("1.0");
  ASSERT_FALSE(semver);
  const auto wrapped = tarn::TarnError::semver_error(semver.error());
  EXPECT_EQ(wrapped.to_string(), "Semantic version error: " + semver.error().to_string());
  EXPECT_EQ(wrapped.debug_string(), "SemverError(" + semver.error().debug_string() + ")");
}

}  // namespace
