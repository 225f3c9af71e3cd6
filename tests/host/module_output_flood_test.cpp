// A process module that floods its standard error cannot fill the disk of the real
// kyr-host nor stop it answering: its lines are logged within the module's rate, the
// log file rotates within its bound, and a neighbour keeps answering meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "support/echo_call.hpp"
#include "support/events_module.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"

namespace kyr::host::module_output_flood_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::uint64_t kLogMax = 1 << 20;

TEST(ModuleOutputFlood, LogsStayWithinTheirBoundAndTheNeighbourAnswers) {
  if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
  auto dir = core::TempDir::create("kyr-output-flood-").value();
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  const auto home = dir.path();
  const auto data = home / "data";
  fs::create_directories(data / "modules");
  ASSERT_EQ(test::run_kyr_process(home, home, {"identity", "init"}, {"NO_COLOR=1"}).status, 0);
  test::write_events_module(data / "modules" / "events-a", "events-a");
  test::write_events_module(data / "modules" / "events-b", "events-b");
  std::ofstream(data / "modules.toml") << "version = \"1.0\"\nmodules = [[\"events-a\"], [\"events-b\"]]\n";

  test::HostProcess host(home, {"--data-dir", data.native()},
                         {std::string("KYR_MASTER_KEY=") + kKey, "KYR_NODE_ID=node-1", "KYR_LISTEN_ADDR=127.0.0.1:0",
                          "KYR_REQUIRE_SIGNATURES=false", "KYR_ENABLE_RBAC=true", "NO_COLOR=1",
                          "KYR_LOG_FILE_MAX_BYTES=" + std::to_string(kLogMax), "HOME=" + home.native()});
  ASSERT_TRUE(host.wait_for_output("Runtime initialized and ready", 120s)) << host.out();
  ASSERT_EQ(test::send_echo(home, data, "events.b", "received", 20000ms).answered, true);

  // Two million lines of 200 bytes, as fast as the pipe takes them.
  auto flood = std::async(std::launch::async, [&] {
    return test::send_echo(home, data, "events.a", "flood:2000000:200", 600000ms);
  });
  int answered = 0;
  while (flood.wait_for(0s) != std::future_status::ready) {
    const auto call = test::send_echo(home, data, "events.b", "received", 20000ms);
    EXPECT_TRUE(call.answered) << test::describe(call);
    answered += call.answered ? 1 : 0;
    std::this_thread::sleep_for(200ms);
  }
  const auto flooded = flood.get();
  EXPECT_EQ(flooded.echoed, "flooded") << test::describe(flooded);
  EXPECT_GT(answered, 0);

  // The drops are reported, and the files of the log stay within the rotation's bound:
  // the current one and five moved aside, each within the size (a line may end past it).
  EXPECT_TRUE(host.wait_for_output("output rate limited:", 20s)) << host.out().substr(0, 4000);
  std::uint64_t total = 0;
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(data / "logs")) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with("kyr-host.log")) continue;
    ++files;
    EXPECT_LE(entry.file_size(), kLogMax + 64 * 1024) << name;
    total += entry.file_size();
  }
  EXPECT_LE(files, 6U);
  EXPECT_LE(total, 6 * (kLogMax + 64 * 1024));
  // What reached the host's standard output is bounded the same way, not 400 MB.
  EXPECT_LT(host.out().size(), 64U << 20);

  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.wait_exit(), 0) << host.describe_end();
}

}  // namespace
}  // namespace kyr::host::module_output_flood_test
