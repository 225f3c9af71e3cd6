// A process module that stops reading its socket while 900 kB requests queue for it, run
// by the real kyr-host: a neighbour keeps answering meanwhile, and once the stuck module's
// stream is lost (its process killed) every caller still waiting gets its error at once,
// not one after another.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/operator_session.hpp"
#include "core/common/files.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "support/echo_call.hpp"
#include "support/eventually.hpp"
#include "support/events_module.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"
#include "support/read_text.hpp"

namespace kyr::host::stuck_process_module_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Callers of the stuck module, one admin session each (a session asks one thing at a time);
// few enough that all are queued well within the bus's five seconds of waiting.
constexpr std::size_t kQueued = 24;
constexpr std::size_t kLarge = 900 * 1000;
// The fixture stops reading by its module name; its service is events.reading.
constexpr const char* kStuck = "stop-reading";
constexpr const char* kStuckService = "events.reading";

// The live process under `dir` started for the module `name`; 0 when there is none.
pid_t module_pid(const fs::path& dir, const std::string& name) {
  const std::string wanted = std::string("KYR_MODULE_NAME=") + name + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = test::read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
    const auto cmdline = test::read_text(entry.path() / "cmdline");
    if (!cmdline.starts_with(dir.native() + "/")) continue;
    if (test::read_text(entry.path() / "environ").find(wanted) != std::string::npos) return std::stoi(id);
  }
  return 0;
}

// A signed-in session; the host admits a limited number of new connections a second.
std::optional<cli::OperatorSession> open_session(const fs::path& data, const fs::path& home) {
  const auto end = Clock::now() + 30s;
  while (Clock::now() < end) {
    auto session = cli::OperatorSession::open(data, home);
    if (session) return std::move(*session);
    std::this_thread::sleep_for(60ms);
  }
  return std::nullopt;
}

struct Outcome {
  bool replied = false;  // the host answered the admin request at all
  bool success = false;
  std::string error;
  Clock::time_point at;
};

Outcome send(cli::OperatorSession& session, const std::string& service, const std::string& text,
             std::uint64_t timeout_ms) {
  auto reply = session.call(nlohmann::json{{"method", "sendMessage"},
                                           {"service", service},
                                           {"payload", {{"text", text}}},
                                           {"timeout", timeout_ms}});
  Outcome o;
  o.at = Clock::now();
  if (!reply) {
    o.error = reply.error();
    return o;
  }
  o.replied = true;
  o.success = reply->value("success", false);
  o.error = reply->value("error", "");
  return o;
}

TEST(StuckProcessModule, NeighbourAnswersAndTheBacklogFailsAtOnceWhenTheStreamIsLost) {
  if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
  auto dir = core::TempDir::create("kyr-stuck-module-").value();
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  const auto home = dir.path();
  const auto data = home / "data";
  fs::create_directories(data / "modules");
  ASSERT_EQ(test::run_kyr_process(home, home, {"identity", "init"}, {"NO_COLOR=1"}).status, 0);
  test::write_events_module(data / "modules" / "events-a", "events-a");
  test::write_events_module(data / "modules" / kStuck, kStuck);
  std::ofstream(data / "modules.toml") << "version = \"1.0\"\nmodules = [[\"events-a\"], [\"" << kStuck << "\"]]\n";

  // The admin service's debug lines tell when each request has reached it.
  test::HostProcess host(home, {"--data-dir", data.native()},
                         {std::string("KYR_MASTER_KEY=") + kKey, "KYR_NODE_ID=node-1", "KYR_LISTEN_ADDR=127.0.0.1:0",
                          "KYR_REQUIRE_SIGNATURES=false", "KYR_ENABLE_RBAC=true", "NO_COLOR=1",
                          "KYR_LOG_FILTER=info,kyr_host::airlock::admin_service=debug", "HOME=" + home.native()});
  ASSERT_TRUE(host.wait_for_output("Runtime initialized and ready", 120s)) << host.out();
  auto healthy = open_session(data, home);
  ASSERT_TRUE(healthy.has_value());
  ASSERT_TRUE(send(*healthy, "events.a", "received", 20000).success);
  pid_t stuck = 0;
  ASSERT_TRUE(test::eventually([&] { return (stuck = module_pid(home, kStuck)) > 0; }));

  std::vector<cli::OperatorSession> callers;
  for (std::size_t i = 0; i < kQueued; ++i) {
    auto session = open_session(data, home);
    ASSERT_TRUE(session.has_value()) << "session " << i;
    callers.push_back(std::move(*session));
  }
  const std::string marker = std::string("sendMessage: service=") + kStuckService;
  const auto asked_before = test::occurrences(host.out(), marker);
  const std::string large(kLarge, 'x');
  std::vector<std::future<Outcome>> pending;
  for (auto& caller : callers) {
    pending.push_back(std::async(std::launch::async, [&caller, &large] {
      return send(caller, kStuckService, large, 60000);
    }));
  }

  // While they queue, the neighbour answers every request.
  const auto queued = [&] { return test::occurrences(host.out(), marker) - asked_before >= kQueued; };
  const auto ask_neighbour = [&] {
    const auto o = send(*healthy, "events.a", "received", 20000);
    EXPECT_TRUE(o.success) << o.error;
    std::this_thread::sleep_for(20ms);  // within a session's request rate
  };
  const auto give_up = Clock::now() + 60s;
  while (!queued() && Clock::now() < give_up) ask_neighbour();
  ASSERT_TRUE(queued()) << "the host did not take every request for the stuck module";
  // The last of them are still on their way from the admin service to the bus.
  for (int i = 0; i < 10; ++i) ask_neighbour();
  for (auto& p : pending) {
    EXPECT_EQ(p.wait_for(0s), std::future_status::timeout) << "answered while the module only stopped reading";
  }

  ASSERT_EQ(::kill(stuck, SIGKILL), 0);
  const auto lost = Clock::now();
  auto last = lost;
  for (auto& p : pending) {
    const auto o = p.get();
    EXPECT_TRUE(o.replied) << o.error;
    EXPECT_FALSE(o.success);
    EXPECT_FALSE(o.error.empty());
    last = std::max(last, o.at);
  }
  // Together, and well before the restarted process could take one of them.
  EXPECT_LT(last - lost, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(last - lost).count()
                             << " ms from the loss to the last caller's error";

  EXPECT_TRUE(send(*healthy, "events.a", "received", 20000).success);
  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  EXPECT_EQ(host.wait_exit(), 0) << host.describe_end();
}

}  // namespace
}  // namespace kyr::host::stuck_process_module_test
