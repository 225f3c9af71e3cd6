// The real kyr-host on a data directory whose bundle cache holds a damaged index and a
// stray directory at a bundle's name: the host still uses its cache, runs the examples
// and collects garbage.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "support/echo_call.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"

namespace kyr::host::bundle_cache_host_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(BundleCacheHost, DamagedIndexAndStrayDirectoryKeepTheCacheAndItsCollection) {
  auto dir = core::TempDir::create("kyr-cache-host-").value();
  // A host run as root starts process modules as an unprivileged user, who must be able
  // to pass through the directories above the data directory.
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  const auto home = dir.path();
  const auto data = dir.path() / "data";
  const auto cache = data / "bundle_cache";
  fs::create_directories(cache);
  const auto identity = test::run_kyr_process(home, home, {"identity", "init"}, {"NO_COLOR=1"});
  ASSERT_EQ(identity.status, 0) << identity.err;

  const auto examples = fs::path(KYR_BINARY_DIR) / "examples";
  fs::copy_file(examples / "modules.toml", data / "modules.toml");
  fs::create_directories(data / "modules" / "examples");
  for (const char* kind : {"native", "process", "wasm"}) {
    const std::string name = std::string("echo-") + kind + ".kyrz";
    fs::copy_file(examples / name, data / "modules" / "examples" / name);
  }
  fs::create_directory(cache / "stray.kyrz");
  std::ofstream(cache / "cache.db", std::ios::binary) << std::string(8192, '\x7f') << "no database";

  test::HostProcess host(home, {"--data-dir", data.native()},
                         {std::string("KYR_MASTER_KEY=") + kKey, "KYR_NODE_ID=node-1", "KYR_LISTEN_ADDR=127.0.0.1:0",
                          "KYR_REQUIRE_SIGNATURES=false", "KYR_ENABLE_RBAC=true", "KYR_LOG_LEVEL=debug", "NO_COLOR=1",
                          "HOME=" + home.native()});
  ASSERT_TRUE(host.wait_for_output("Runtime initialized and ready", 120s)) << host.out() << host.err();
  EXPECT_EQ(host.out().find("Failed to initialize bundle cache"), std::string::npos) << host.out();
  EXPECT_NE(host.out().find("Bundle cache index was damaged"), std::string::npos) << host.out();

  std::vector<std::string> services = {"echo.native", "echo.wasm"};
  if (core::process::landlock_abi_version()) services.push_back("echo.process");
  for (const auto& service : services) {
    const auto call = test::send_echo(home, data, service, "through " + service, 20000ms);
    EXPECT_EQ(call.echoed, "through " + service) << service << ": " << test::describe(call);
  }

  // The first cycle of the loop collects; the stray directory is passed over, not fatal.
  ASSERT_TRUE(host.wait_for_output("Garbage collection complete", 60s)) << host.out();
  const auto out = host.out();
  EXPECT_EQ(out.find("Garbage collection failed"), std::string::npos) << out;
  EXPECT_NE(out.find("Skipping bundle cache entry that cannot be collected"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory(cache / "stray.kyrz"));
  std::size_t asides = 0;
  for (const auto& entry : fs::directory_iterator(cache)) {
    if (entry.path().filename().string().starts_with("cache.db.damaged-")) ++asides;
  }
  EXPECT_EQ(asides, 1u);

  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.wait_exit(), 0) << host.describe_end() << host.out();
}

}  // namespace
}  // namespace kyr::host::bundle_cache_host_test
