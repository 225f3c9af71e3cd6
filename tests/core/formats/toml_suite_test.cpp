// Runs the public toml-test suite against our reader, the TOML 1.0 file list with
// the default options and the 1.1 list with version 1.1: every valid file must read
// to the expected tagged JSON, every invalid file must be refused.
#include <gtest/gtest.h>

#include "support/read_text.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/formats/toml/parser.hpp"
#include "tools/toml_tagged_json.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Where our reader departs from the TOML standard on purpose, by suite file, with
// the reason. Our one departure: integers above the signed 64-bit maximum are read
// (the manifest and configuration fields take unsigned 64-bit values, and wider
// literals are kept for the "as i128"/"as u128" texts). No file of these lists
// depends on their refusal, so the list is empty.
const std::map<std::string, std::string>& deliberate_differences() {
  static const std::map<std::string, std::string> differences = {};
  return differences;
}

const fs::path& suite_dir() {
  static const fs::path dir = fs::path(KYR_SOURCE_DIR) / "tests" / "data" / "toml-test" / "tests";
  return dir;
}

using kyr::test::read_text;

struct SuiteVersion {
  const char* list;
  kyr::core::toml::TomlVersion version;
};
constexpr SuiteVersion kVersions[] = {
    {"files-toml-1.0.0", kyr::core::toml::TomlVersion::V1_0},
    {"files-toml-1.1.0", kyr::core::toml::TomlVersion::V1_1},
};

void PrintTo(const SuiteVersion& v, std::ostream* os) { *os << v.list; }

class TomlSuite : public ::testing::TestWithParam<SuiteVersion> {
 protected:
  kyr::core::toml::ParseOptions options() const { return {.version = GetParam().version}; }
};

std::vector<std::string> file_list(const char* list) {
  std::vector<std::string> files;
  std::ifstream in(suite_dir() / list);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with(".toml")) files.push_back(line);
  }
  return files;
}

// A date-time in a comparable form: upper-case separators, fraction without
// trailing zeros.
std::string normalise_datetime(std::string text) {
  for (char& c : text) {
    if (c == 't' || c == 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  const auto dot = text.find('.');
  if (dot == std::string::npos) return text;
  auto end = dot + 1;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  auto last = end;
  while (last > dot + 1 && text[last - 1] == '0') --last;
  if (last == dot + 1) last = dot;  // all zeros: no fraction
  return text.substr(0, last) + text.substr(end);
}

bool is_tagged(const Json& j) {
  return j.is_object() && j.size() == 2 && j.contains("type") && j.contains("value") && j["type"].is_string() &&
         j["value"].is_string();
}

// Describes the first difference, empty when the two agree.
std::string compare(const Json& expected, const Json& actual, const std::string& where) {
  if (is_tagged(expected)) {
    if (!is_tagged(actual)) return where + ": expected a scalar, got " + actual.dump();
    const std::string type = expected["type"];
    const std::string want = expected["value"];
    const std::string got = actual["value"];
    if (actual["type"] != type) return where + ": type " + type + " expected, got " + actual.dump();
    if (type == "float") {
      const double a = std::strtod(want.c_str(), nullptr);
      const double b = std::strtod(got.c_str(), nullptr);
      if ((std::isnan(a) && std::isnan(b)) || a == b) return {};
      return where + ": float " + want + " expected, got " + got;
    }
    if (type.starts_with("datetime") || type.ends_with("-local")) {
      if (normalise_datetime(want) == normalise_datetime(got)) return {};
    } else if (want == got) {
      return {};
    }
    return where + ": " + want + " expected, got " + got;
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) return where + ": array differs: " + actual.dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto diff = compare(expected[i], actual[i], where + "[" + std::to_string(i) + "]");
      if (!diff.empty()) return diff;
    }
    return {};
  }
  if (!actual.is_object() || is_tagged(actual) || actual.size() != expected.size())
    return where + ": table differs: " + actual.dump();
  for (const auto& [key, value] : expected.items()) {
    if (!actual.contains(key)) return where + ": key " + key + " missing";
    auto diff = compare(value, actual[key], where + "." + key);
    if (!diff.empty()) return diff;
  }
  return {};
}

TEST_P(TomlSuite, ValidFilesReadToTheExpectedValues) {
  const auto files = file_list(GetParam().list);
  ASSERT_FALSE(files.empty()) << "no toml-test file list under " << suite_dir();
  std::size_t checked = 0;
  for (const auto& file : files) {
    if (!file.starts_with("valid/") || deliberate_differences().contains(file)) continue;
    ++checked;
    const std::string text = read_text(suite_dir() / file);
    auto document = kyr::core::toml::parse(text, options());
    if (!document) {
      ADD_FAILURE() << file << " refused:\n" << document.error().to_string();
      continue;
    }
    auto actual = kyr::test::to_tagged_json(*document);
    if (!actual) {
      ADD_FAILURE() << file << " refused in conversion: " << actual.error().message();
      continue;
    }
    fs::path expected_path = suite_dir() / file;
    expected_path.replace_extension(".json");
    const Json expected = Json::parse(read_text(expected_path));
    const auto diff = compare(expected, *actual, "");
    EXPECT_TRUE(diff.empty()) << file << diff;
  }
  EXPECT_GT(checked, 100u);
}

TEST_P(TomlSuite, InvalidFilesAreRefused) {
  std::size_t checked = 0;
  for (const auto& file : file_list(GetParam().list)) {
    if (!file.starts_with("invalid/") || deliberate_differences().contains(file)) continue;
    ++checked;
    const std::string text = read_text(suite_dir() / file);
    auto document = kyr::core::toml::parse(text, options());
    if (!document) {
      // Every refusal must point into the text.
      const auto& span = document.error().span();
      EXPECT_TRUE(span && span->begin <= text.size()) << file;
      continue;
    }
    // The reader keeps out-of-range numbers for the caller to refuse; only such a
    // number refused in conversion counts as a refusal of the file.
    using Kind = kyr::core::toml::TomlError::Kind;
    auto converted = kyr::test::to_tagged_json(*document);
    if (converted) {
      ADD_FAILURE() << file << " was accepted";
      continue;
    }
    const Kind kind = converted.error().kind;
    EXPECT_TRUE(kind == Kind::IntegerOverflow || kind == Kind::FloatOverflow || kind == Kind::JsonNumberOutOfRange)
        << file << " refused in conversion for another reason: " << converted.error().message();
    const auto& span = converted.error().span();
    EXPECT_TRUE(span && span->begin <= text.size()) << file;
  }
  EXPECT_GT(checked, 100u);
}

INSTANTIATE_TEST_SUITE_P(Versions, TomlSuite, ::testing::ValuesIn(kVersions),
                         [](const auto& info) { return info.param.version == kyr::core::toml::TomlVersion::V1_0 ? "Toml1_0" : "Toml1_1"; });

}  // namespace
