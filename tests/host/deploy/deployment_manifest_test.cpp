#include "host/deploy/deployment_manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/common/files.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;

struct ManifestCase {
  const char* name;
  const char* text;
  // Empty: loads; otherwise the start of the error's display text.
  const char* error;
  std::size_t modules = 0;
  std::vector<std::string> paths = {};
};

TEST(DeploymentManifestTest, ReadsAndChecksTheFile) {
  const std::vector<ManifestCase> cases = {
      {"version only", "version = \"1.0\"\n", "", 0},
      {"defaults", "version = \"1.0\"\n[[modules]]\nbundle = \"a.kyrz\"\n", "", 1, {"/m/a.kyrz"}},
      {"disabled is kept but not deployed",
       "version = \"1.0\"\n[[modules]]\nbundle = \"a.kyrz\"\nenabled = false\n", "", 1, {}},
      {"inline array form", "version = \"1.0\"\nmodules = [[\"a.kyrz\", \"desc\", true], [\"b.kyrz\"]]\n", "", 2,
       {"/m/a.kyrz", "/m/b.kyrz"}},
      {"unknown keys ignored", "version = \"1.0\"\nextra = 1\n[[modules]]\nbundle = \"a\"\nnote = \"x\"\n", "", 1,
       {"/m/a"}},
      {"version as float", "version = 1.0\n", "Invalid manifest: Failed to parse TOML: ", 0},
      {"version 1", "version = \"1\"\n", "Invalid manifest: Unsupported version '1' (expected '1.0')", 0},
      {"version 1.00", "version = \"1.00\"\n", "Invalid manifest: Unsupported version '1.00' (expected '1.0')", 0},
      {"version padded", "version = \" 1.0\"\n", "Invalid manifest: Unsupported version ' 1.0' (expected '1.0')", 0},
      {"missing version", "[[modules]]\nbundle = \"a\"\n", "Invalid manifest: Failed to parse TOML: ", 0},
      {"missing bundle", "version = \"1.0\"\n[[modules]]\nenabled = true\n", "Invalid manifest: Failed to parse TOML: ",
       0},
      {"wrong type", "version = \"1.0\"\n[[modules]]\nbundle = \"a\"\nenabled = \"yes\"\n",
       "Invalid manifest: Failed to parse TOML: ", 0},
      {"duplicate key", "version = \"1.0\"\nversion = \"1.0\"\n", "Invalid manifest: Failed to parse TOML: ", 0},
      {"duplicate enabled",
       "version = \"1.0\"\n[[modules]]\nbundle = \"a\"\n[[modules]]\nbundle = \"a\"\n",
       "Invalid manifest: Duplicate enabled bundle: a", 0},
      {"same text once disabled",
       "version = \"1.0\"\n[[modules]]\nbundle = \"a\"\n[[modules]]\nbundle = \"a\"\nenabled = false\n", "", 2,
       {"/m/a"}},
      {"./a and a differ", "version = \"1.0\"\n[[modules]]\nbundle = \"./a\"\n[[modules]]\nbundle = \"a\"\n", "", 2,
       {"/m/./a", "/m/a"}},
      {"traversal dropped, absolute kept",
       "version = \"1.0\"\nmodules = [[\"../x\"], [\"a/../../y\"], [\"/abs/../z\"], [\"\"]]\n", "", 4,
       {"/abs/../z", "/m/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = DeploymentManifest::parse(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().kind(), DeploymentManifestError::Kind::Invalid);
      EXPECT_TRUE(loaded.error().to_string().starts_with(c.error)) << loaded.error().to_string();
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->modules.size(), c.modules);
    std::vector<std::string> paths;
    for (const auto& p : loaded->enabled_bundle_paths("/m")) paths.push_back(p.string());
    EXPECT_EQ(paths, c.paths);
  }
}

TEST(DeploymentManifestTest, InlineArrayFieldsLandInOrder) {
  auto loaded = DeploymentManifest::parse("version = \"1.0\"\nprune_unmanifested = true\nmodules = [[\"b\", \"d\", false]]\n");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->prune_unmanifested);
  ASSERT_EQ(loaded->modules.size(), 1U);
  EXPECT_EQ(loaded->modules[0].bundle, "b");
  EXPECT_EQ(loaded->modules[0].description, "d");
  EXPECT_FALSE(loaded->modules[0].enabled);
}

TEST(DeploymentManifestTest, ReadFailuresAreIoErrors) {
  auto dir = core::TempDir::create().value();
  auto missing = DeploymentManifest::load(dir.path() / "modules.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Failed to read manifest: No such file or directory");

  const auto binary = dir.path() / "binary.toml";
  std::ofstream(binary) << "version = \"1.0\"\n# \xff\xfe\n";
  auto not_utf8 = DeploymentManifest::load(binary);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().to_string(), "Failed to read manifest: stream did not contain valid UTF-8");

  // A directory where the file should be cannot be read either.
  fs::create_directory(dir.path() / "dir.toml");
  auto directory = DeploymentManifest::load(dir.path() / "dir.toml");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind(), DeploymentManifestError::Kind::Io);
}

TEST(DeployErrorsTest, EveryVariantDisplaysItsPrefix) {
  using K = HotReloadError::Kind;
  const std::vector<std::pair<K, std::string>> reload = {
      {K::Manifest, "Manifest error: t"}, {K::Watch, "Watch error: t"},      {K::Reload, "Reload failed: t"},
      {K::InvalidPath, "Invalid path: t"}, {K::Io, "IO error: t"},          {K::Channel, "Channel error: t"},
      {K::Parse, "Parse error: t"},        {K::Timeout, "Timeout: t"},      {K::ModuleRestart, "Module restart failed: t"},
  };
  for (const auto& [kind, text] : reload) EXPECT_EQ(HotReloadError(kind, "t").to_string(), text);
  EXPECT_EQ(DeploymentManifestError::io("x").to_string(), "Failed to read manifest: x");
  EXPECT_EQ(DeploymentManifestError::invalid("x").to_string(), "Invalid manifest: x");
}

}  // namespace
}  // namespace kyr::host
