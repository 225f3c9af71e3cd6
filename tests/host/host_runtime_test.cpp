#include "host/host_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/async/runtime.hpp"
#include "host/startup/initialize_runtime.hpp"
#include "scoped_env.hpp"

namespace kyr::host {
namespace {

namespace asio = boost::asio;

struct CountingCluster final : core::mesh::MeshCluster {
  std::atomic<int> forced{0};
  void force_shutdown() override { ++forced; }
};

// A host whose ordered shutdown takes an hour.
class SlowHost final : public HostRuntime {
 public:
  SlowHost() : HostRuntime(HostConfig{}) {}
  asio::awaitable<void> shutdown_runtime() override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
};

class HostRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.start()); }
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
  }
  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(HostRuntimeTest, ShutdownPastTheDeadlineIsAbandonedAndForced) {
  core::log::ScopedLogCapture logs;
  auto host = std::make_shared<SlowHost>();
  auto cluster = std::make_shared<CountingCluster>();
  host->mesh_cluster = cluster;
  host->ready = true;

  auto r = core::block_on(runtime_, shutdown_gracefully(host, std::chrono::milliseconds(50)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_chain().context("Failed to shutdown runtime").report(),
            "Error: Failed to shutdown runtime\n\nCaused by:\n    Operation failed: Shutdown timeout exceeded 15 "
            "seconds\n");
  EXPECT_FALSE(host->ready);
  EXPECT_EQ(cluster->forced, 1);
  EXPECT_EQ(logs.sink().count("Runtime shutdown exceeded 15-second timeout, forcing shutdown"), 1U);
  EXPECT_EQ(logs.sink().count("Force-cancelling mesh coordinator tasks after timeout"), 1U);

  // At most once per host object.
  auto again = core::block_on(runtime_, shutdown_gracefully(host));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), HostError::Kind::AlreadyShutdown);
}

TEST_F(HostRuntimeTest, ShutdownSuccessIsReported) {
  core::log::ScopedLogCapture logs;
  auto plain = std::make_shared<HostRuntime>(HostConfig{});
  plain->ready = true;
  EXPECT_TRUE(core::block_on(runtime_, shutdown_gracefully(plain)));
  EXPECT_FALSE(plain->ready);
  EXPECT_EQ(logs.sink().count("Initiating graceful shutdown of KYR runtime"), 1U);
  EXPECT_EQ(logs.sink().count("Runtime shutdown completed successfully"), 1U);
}

TEST_F(HostRuntimeTest, InitializationNeedsAMasterKey) {
  testing::ScopedEnv env;
  auto dir = core::TempDir::create("kyr-runtime-").value();
  HostConfig config;
  config.data_dir = dir.path();

  auto missing = core::block_on(runtime_, initialize_runtime(config));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with(
      "Operation failed: Master key error: Validation error: No master key configured. Encryption is mandatory.\n"))
      << missing.error().to_string();

  core::log::ScopedLogCapture logs;
  env.set("KYR_MASTER_KEY", std::string(63, '1') + "2");
  auto host = core::block_on(runtime_, initialize_runtime(config));
  ASSERT_TRUE(host) << host.error().to_string();
  EXPECT_TRUE((*host)->ready);
  EXPECT_EQ(logs.sink().count("Runtime initialization complete"), 1U);
}

TEST_F(HostRuntimeTest, ReleaseOfTheLastHandleStopsTheClusterAndRemovesTheSocket) {
  auto dir = core::TempDir::create("kyr-runtime-").value();
  HostConfig config;
  config.data_dir = dir.path();
  std::ofstream(dir.path() / "kyr.sock") << "";
  auto cluster = std::make_shared<CountingCluster>();
  {
    auto host = std::make_shared<HostRuntime>(config);
    host->mesh_cluster = cluster;
  }
  EXPECT_EQ(cluster->forced, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kyr.sock"));
}

}  // namespace
}  // namespace kyr::host
