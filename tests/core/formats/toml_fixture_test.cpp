// Text-in/text-out cases of the TOML reader: each tests/fixtures/toml/<name>.toml is
// read (as TOML 1.1 when the name ends in .v1_1) and converted to JSON; the outcome,
// the JSON (indented by 2) or the rendered error, must equal <name>.out byte for byte.
#include <gtest/gtest.h>

#include "support/read_text.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/formats/toml/json_conversion.hpp"
#include "core/formats/toml/parser.hpp"

namespace {

namespace fs = std::filesystem;
namespace toml = kyr::core::toml;

using kyr::test::read_text;

std::string outcome(const std::string& text, const toml::ParseOptions& options) {
  auto document = toml::parse(text, options);
  if (!document) return document.error().to_string();
  auto json = toml::to_json(*document);
  if (!json) {
    json.error().attach_source(text);
    return json.error().to_string();
  }
  return json->dump(2) + "\n";
}

TEST(TomlFixtures, OutcomeMatchesExpectedText) {
  const fs::path dir = fs::path(KYR_SOURCE_DIR) / "tests" / "fixtures" / "toml";
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".toml") continue;
    ++count;
    const fs::path input = entry.path();
    fs::path expected_path = input;
    expected_path.replace_extension(".out");
    toml::ParseOptions options;
    if (input.stem().extension() == ".v1_1") options.version = toml::TomlVersion::V1_1;
    ASSERT_TRUE(fs::exists(expected_path)) << "missing " << expected_path;
    EXPECT_EQ(outcome(read_text(input), options), read_text(expected_path)) << input.filename();
  }
  EXPECT_GT(count, 0u);
}

}  // namespace
