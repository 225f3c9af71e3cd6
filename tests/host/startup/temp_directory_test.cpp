#include "host/startup/temp_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/common/files.hpp"

namespace kyr::host {
namespace {

namespace fs = std::filesystem;

// What a killed host left in its tmp/ (bundles half unpacked, read-only trees, links)
// is gone at the next start, nothing outside it is touched, and new temporary
// directories land there rather than in the system's.
TEST(TempDirectoryTest, StartUpEmptiesTheHostsTmpAndUsesIt) {
  auto root = core::TempDir::create("kyr-tmp-").value();
  const fs::path tmp = root.path() / "data" / "tmp";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  fs::create_directories(tmp / ".tmpAbc123" / "bin");
  std::ofstream(tmp / ".tmpAbc123" / "bin" / "module.wasm") << "x";
  fs::create_directories(tmp / "read-only" / "inner");
  ::chmod((tmp / "read-only" / "inner").c_str(), 0500);
  ::chmod((tmp / "read-only").c_str(), 0500);
  fs::create_directory_symlink(outside, tmp / "link");
  std::ofstream(tmp / "stray") << "y";

  ASSERT_TRUE(prepare_temp_directory(tmp));
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_TRUE(fs::exists(outside / "keep"));

  auto made = core::TempDir::create(".tmp");
  core::set_temp_root({});
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->path().parent_path(), tmp);

  // A relative data directory still gives absolute temporary paths.
  const auto previous = fs::current_path();
  fs::current_path(root.path());
  auto fresh = prepare_temp_directory(fs::path("new") / "tmp");
  auto relative = core::TempDir::create(".tmp");
  core::set_temp_root({});
  fs::current_path(previous);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(relative) << relative.error().to_string();
  EXPECT_EQ(relative->path().parent_path(), root.path() / "new" / "tmp");
}

}  // namespace
}  // namespace kyr::host
