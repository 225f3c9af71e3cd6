// The files deployment reads from outside (modules.toml, a directory module's kyr.tarn,
// bundle paths, prune's look into each): whatever is planted there is refused at once,
// never waited on (a FIFO) and never read without bound (a link to /dev/zero).
#include <gtest/gtest.h>

#include "host/deploy/deploy_support.hpp"
#include "host/deploy/manifest_bootstrap.hpp"
#include "support/deploy_fixture.hpp"
#include "support/hostile_files.hpp"

namespace kyr::host::testing {
namespace {

constexpr std::uint64_t kManifestLimit = 1 << 20;

std::string reason_for(kyr::test::HostileFile kind) {
  switch (kind) {
    case kyr::test::HostileFile::Fifo:
    case kyr::test::HostileFile::DevZeroLink: return "not a regular file";
    case kyr::test::HostileFile::Directory: return "Is a directory";
    case kyr::test::HostileFile::Oversized: return "file is larger than 1048576 bytes";
  }
  return {};
}

class HostileDeployFilesTest : public DeployFixture {};

TEST_F(HostileDeployFilesTest, EveryReaderRefusesWhatIsNotASmallRegularFile) {
  const fs::path modules = data_.path() / "modules";
  const fs::path dev = modules / "dev";
  fs::create_directories(dev);
  for (const auto kind : kyr::test::kHostileFiles) {
    SCOPED_TRACE(kyr::test::hostile_file_name(kind));
    const std::string reason = reason_for(kind);

    kyr::test::plant_hostile_file(data_.path() / "modules.toml", kind, kManifestLimit + 1);
    auto loaded = run(load_modules_from_manifest(host_));
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().to_string().find("Failed to read manifest: " + reason), std::string::npos)
        << loaded.error().to_string();

    kyr::test::plant_hostile_file(dev / "kyr.tarn", kind, kManifestLimit + 1);
    auto tarn = run(read_text_file(*host_, dev / "kyr.tarn"));
    ASSERT_FALSE(tarn);
    EXPECT_EQ(tarn.error(), reason);

    // Prune falls back to the file's or directory's own name.
    kyr::test::plant_hostile_file(modules / "b.kyrz", kind, kManifestLimit + 1);
    EXPECT_EQ(kept_module_names({dev, modules / "b.kyrz"}), (std::set<std::string>{"b", "dev"}));
  }
}

}  // namespace
}  // namespace kyr::host::testing
