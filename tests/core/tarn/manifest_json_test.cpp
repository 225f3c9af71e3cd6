// The manifest's JSON form: every `*.golden` file under tests/fixtures/tarn/manifest_json.
//
// Format (support/golden_table.hpp), one directive or case per line:
//   # comment
//   @show KEY,KEY     sections shown by later "ok" results (default: module)
//   <<< INPUT         escapes: \n \t \\ \xHH
//   >>> EXPECTED      verbatim
// Results: "ok " + the shown sections of the manifest as compact JSON (maps with
// sorted keys, unset values as null), or "error " + the reader's error text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/formats/toml/json_conversion.hpp"
#include "core/tarn/manifest_json.hpp"
#include "core/tarn/manifest_toml.hpp"
#include "manifest_dump.hpp"
#include "support/golden_table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kyr::core;
using namespace kyr::core::tarn;
using kyr::test::golden::Case;

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(item);
  return out;
}

TEST(ManifestJson, EveryCaseGivesItsExpectedResult) {
  const auto cases = kyr::test::golden::load_cases({"tarn/manifest_json"}, {.settings = {{"show", "module"}}});
  ASSERT_FALSE(cases.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line));
    auto manifest = parse_tarn_manifest_json(c.input);
    std::string actual;
    if (!manifest) {
      actual = "error " + manifest.error().to_string();
    } else {
      const auto all = kyr::test::dump_manifest(*manifest);
      nlohmann::ordered_json shown = nlohmann::ordered_json::object();
      for (const auto& key : split(c.setting("show"))) shown[key] = all.at(key);
      actual = "ok " + shown.dump();
    }
    EXPECT_EQ(actual, c.expected) << "input: " << c.input;
  }
}

// The JSON form of the complete example manifest reads to the record its TOML
// form gives, keyed and positional.
TEST(ManifestJson, FullManifestReadsAsFromToml) {
  std::ifstream in(fs::path(KYR_SOURCE_DIR) / "tests" / "fixtures" / "tarn" / "full_manifest.tarn");
  std::stringstream ss;
  ss << in.rdbuf();
  auto from_toml = parse_tarn_manifest_toml(ss.str());
  ASSERT_TRUE(from_toml) << from_toml.error().to_string();
  auto document = parse_manifest_document(ss.str());
  ASSERT_TRUE(document);
  auto json = toml::to_json(*document);
  ASSERT_TRUE(json);

  auto keyed = parse_tarn_manifest_json(json->dump(2));
  ASSERT_TRUE(keyed) << keyed.error().to_string();
  EXPECT_EQ(kyr::test::dump_manifest(*keyed), kyr::test::dump_manifest(*from_toml));
  EXPECT_EQ(*keyed, *from_toml);

  const char* order[] = {"schema_version", "module",    "provides", "requires",     "types",        "services",
                         "events",         "dependencies", "config", "health",     "artifacts",    "assets",
                         "metadata",       "capabilities", "watch_grants", "placement", "sandbox",   "ext"};
  nlohmann::ordered_json positional = nlohmann::ordered_json::array();
  for (const char* key : order) positional.push_back(json->contains(key) ? json->at(key) : nlohmann::ordered_json());
  auto from_array = parse_tarn_manifest_json(positional.dump());
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, *from_toml);
}

}  // namespace
