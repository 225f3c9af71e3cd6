#include "host/toml_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "host/config_layering.hpp"
#include "support/fixture_files.hpp"

namespace kyr::host {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(KYR_SOURCE_DIR) / "tests/fixtures/host/toml_config";

// What a file gives: "ok" and the configuration members it changed, or the error's
// display text with the fixture's directory left out.
std::string outcome(const std::filesystem::path& file) {
  auto loaded = load_toml_config(file);
  if (!loaded) {
    std::string text = loaded.error().to_string();
    const std::string dir = file.parent_path().native() + "/";
    for (auto at = text.find(dir); at != std::string::npos; at = text.find(dir)) text.erase(at, dir.size());
    return text + "\n";
  }
  HostConfig config;
  apply_toml_config(config, std::move(*loaded));
  // The members of the cache text that the file changed, one a line.
  const auto defaults = nlohmann::ordered_json::parse(config_cache_json(HostConfig{}).value());
  const auto applied = nlohmann::ordered_json::parse(config_cache_json(config).value());
  std::string out = "ok\n";
  for (const auto& [key, value] : applied.items()) {
    if (value != defaults[key]) out += key + ": " + value.dump() + "\n";
  }
  return out;
}

// Each tests/fixtures/host/toml_config/<case>.toml against <case>.out.
TEST(TomlConfigTest, FixtureFilesGiveTheirExpectedOutcome) {
  EXPECT_GT(test::check_fixture_files(kFixtures, ".toml", outcome), 20U);
}

// Settings outside the cache text, so the fixture files do not show them.
TEST(TomlConfigTest, ModuleKeyValueQuotas) {
  auto dir = core::TempDir::create("kyr-toml-").value();
  const auto file = dir.path() / "quota.toml";
  std::ofstream(file) << "max_kv_keys_per_module = 5\nmax_kv_bytes_per_module = 1_000\n";
  auto loaded = load_toml_config(file);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  HostConfig config;
  EXPECT_EQ(config.max_kv_keys_per_module, 100000U);
  EXPECT_EQ(config.max_kv_bytes_per_module, 256U * 1024 * 1024);
  apply_toml_config(config, std::move(*loaded));
  EXPECT_EQ(config.max_kv_keys_per_module, 5U);
  EXPECT_EQ(config.max_kv_bytes_per_module, 1000U);
}

TEST(TomlConfigTest, ReadFaultsAreIoErrorsWithTheirKind) {
  auto dir = core::TempDir::create("kyr-toml-").value();
  const auto missing = dir.path() / "missing.toml";
  auto r = load_toml_config(missing);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), EnvConfigError::Kind::Io);
  EXPECT_TRUE(r.error().io_error()->is_not_found());
  EXPECT_EQ(r.error().to_string(),
            "IO error: Failed to read TOML file " + missing.native() + ": No such file or directory");

  const auto latin1 = dir.path() / "latin1.toml";
  std::ofstream(latin1, std::ios::binary) << "node_id = \"caf\xe9\"\n";
  auto bad = load_toml_config(latin1);
  ASSERT_FALSE(bad);
  ASSERT_EQ(bad.error().kind(), EnvConfigError::Kind::Io);
  EXPECT_EQ(bad.error().to_string(),
            "IO error: Failed to read TOML file " + latin1.native() + ": stream did not contain valid UTF-8");

  auto directory = load_toml_config(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), EnvConfigError::Kind::Io);

  // Neither a FIFO (which would block the start for ever) nor a huge file is read.
  const auto fifo = dir.path() / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = load_toml_config(fifo);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().kind(), EnvConfigError::Kind::Io);
  const auto huge = dir.path() / "huge.toml";
  std::ofstream(huge) << "# " << std::string(kMaxConfigFileBytes, 'x') << "\n";
  auto big = load_toml_config(huge);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "IO error: Failed to read TOML file " + huge.native() + ": file is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes");
}

}  // namespace
}  // namespace kyr::host
