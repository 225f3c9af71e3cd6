// A burst of operator calls against one real kyr-host: the admin socket refuses what is
// past its bounds, and each refused kyr call says what the host said, never how its
// socket broke.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "support/host_process.hpp"
#include "support/kyr_process.hpp"

namespace kyr::host::admin_refusal_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr const char* kReady = "Runtime initialized and ready";

// What the host tells a connection it will not serve.
constexpr std::array<std::string_view, 3> kHostReasons = {
    "Too many new admin connections per second",
    "Too many admin connections",
    "Closed to make room for a newer connection",
};

class AdminRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data());
    const auto identity = kyr({"identity", "init"}, false);
    ASSERT_EQ(identity.status, 0) << identity.err;
    host_.emplace(dir_.path(), std::vector<std::string>{"--data-dir", data().native()},
                  std::vector<std::string>{std::string("KYR_MASTER_KEY=") + kKey, "KYR_NODE_ID=node-1",
                                           "KYR_LISTEN_ADDR=127.0.0.1:0", "KYR_ENABLE_RBAC=true", "NO_COLOR=1",
                                           "HOME=" + dir_.path().native()});
    ASSERT_TRUE(host_->wait_for_output(kReady, 120s)) << host_->out() << host_->err();
    // The first call makes this identity the store's Admin; the burst then finds a known key.
    const auto first = kyr({"status"});
    ASSERT_EQ(first.status, 0) << first.err;
  }

  void TearDown() override {
    if (host_) (void)host_->wait_exit(30s, SIGKILL);
  }

  fs::path data() const { return dir_.path() / "data"; }

  test::KyrRun kyr(std::vector<std::string> args, bool on_host = true) {
    if (on_host) args.insert(args.begin(), {"--data-dir", data().native()});
    return test::run_kyr_process(dir_.path(), dir_.path(), std::move(args), {"NO_COLOR=1"});
  }

  core::TempDir dir_ = core::TempDir::create("kyr-refusal-").value();
  std::optional<test::HostProcess> host_;
};

TEST_F(AdminRefusal, ParallelCallsSucceedOrPrintTheHostsReason) {
  constexpr int kCalls = 40;
  std::latch go(kCalls);
  std::vector<std::future<test::KyrRun>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return kyr({"status"});
    }));
  }
  int refused = 0;
  for (auto& call : calls) {
    const auto run = call.get();
    EXPECT_EQ(run.err.find("Broken pipe"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Connection reset"), std::string::npos) << run.err;
    if (run.status == 0) continue;
    ++refused;
    bool named = false;
    for (const auto reason : kHostReasons) named = named || run.err.find(reason) != std::string::npos;
    EXPECT_TRUE(named) << "exit " << run.status << ": " << run.err;
  }
  // The burst did reach the host's bound: otherwise this proved nothing.
  const std::string logged = host_->out() + host_->err();
  EXPECT_NE(logged.find("Too many new admin connections per second"), std::string::npos)
      << "no call was refused for the connection rate; " << refused << " failed";
}

}  // namespace
}  // namespace kyr::host::admin_refusal_test
