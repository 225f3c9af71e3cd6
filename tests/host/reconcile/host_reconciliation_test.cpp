// Reconciliation on a whole host started in-process on a stand-in mesh node, whose
// bundle client fetches over the fake transport from one peer: the start-up run brings a
// placed WebAssembly module back before the loop starts, and the loop restores its bundle
// when it is deleted or damaged, without loading the module again.
#include <gtest/gtest.h>

#include <fstream>

#include "core/async/clock.hpp"
#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/security/blake3.hpp"
#include "host/fake_mesh_transport.hpp"
#include "host/reconcile/reconcile_fixture.hpp"
#include "host/startup/initialize_runtime.hpp"
#include "support/eventually.hpp"
#include "support/standin_mesh.hpp"

namespace kyr::host::host_reconcile_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a runtime, a registry with one placed module and a peer that holds its bundle,
// and calls start() itself, so it can install a log capture first. Members are destroyed in
// reverse order, so runtime_ goes last, after everything that may still refer to it.
class HostReconciliationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.start());
    fs::create_directories(dir_.path() / "home");
    const auto bundle = reconcile_test::make_echo_bundle("echo");
    checksum_ = bundle.checksum;
    {
      // The shelf is shared with the peer's answering callback, so it is filled under its mutex.
      // The key is the checksum that the registry record below names; a different key would leave
      // the peer without an answer for this module.
      std::lock_guard lock(shelf_->mutex);
      shelf_->bundles[checksum_] = bundle.bytes;
    }

    node_->distributed = registry_;
    // The callback owns its own reference to the shelf, so it does not depend on the lifetime of
    // the fixture.
    transport_->add_peer("peer-1", [shelf = shelf_](core::mesh::MeshMessage m) {
      return reconcile_test::shelf_answer(shelf, std::move(m));
    });
    node_->node_transport = transport_;

    // Placed on this node before the host starts, as a crashed node's registry holds it.
    core::registry::ModuleMetadata md;
    // The metadata repeats the name and version of the id, and its checksum is the only link from
    // the placed module to the bytes on the peer's shelf.
    md.name = module_.name;
    md.version = module_.version;
    md.runtime = core::RuntimeType::Wasm;
    md.bundle_checksum = checksum_;
    ASSERT_TRUE(core::block_on(runtime_, registry_->register_module(module_, {}, md)).has_value());
  }

  // The order matters: the graceful shutdown is a coroutine that needs a running runtime, and the
  // last host reference is dropped before the runtime stops. The shutdown check is non-fatal so
  // that the runtime is stopped and joined even when it fails.
  void TearDown() override {
    if (host_) { EXPECT_TRUE(core::block_on(runtime_, shutdown_gracefully(host_))); }
    host_.reset();
    runtime_.stop();
    runtime_.join();
  }

  void start() {
    HostConfig config;
    config.data_dir = dir_.path() / "data";
    // The other paths are derived from data_dir, so it has to be set first.
    derive_data_dir_paths(config);
    config.node_id = "node-1";
    config.enable_rbac = false;
    config.master_key_file = std::nullopt;
    config.require_signatures = false;

    StartupOptions options;
    // The host borrows this pool by pointer from the fixture's runtime, which therefore has to
    // outlive the host.
    options.blocking_pool = &runtime_.blocking_pool();
    options.environment = Environment(Environment::Vars{
        {"HOME", (dir_.path() / "home").string()},
        {"KYR_MASTER_KEY", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}});
    // The factory ignores the config it is given and hands out the cluster built by the fixture,
    // which is how the fake registry and transport reach the host.
    options.mesh_factory = [cluster = cluster_](core::mesh::MeshConfig)
        -> boost::asio::awaitable<core::mesh::MeshResult<std::shared_ptr<core::mesh::MeshCluster>>> {
      co_return std::shared_ptr<core::mesh::MeshCluster>(cluster);
    };
    options.leader_wait = 300ms;
    // Time for the loop moves only when a test advances this clock, so a test decides when the
    // next cycle comes due.
    options.reconcile.clock = clock_;
    auto host = core::block_on(runtime_, initialize_runtime(std::move(config), std::move(options)));
    ASSERT_TRUE(host) << host.error().to_string();
    host_ = std::move(*host);
    // The tests dereference the provider without checking it, so a host that came up without one
    // is reported here.
    ASSERT_TRUE(host_->bundle_client);
    ASSERT_TRUE(host_->wasm_provider);
  }

  // Usable only after start(), since the path comes from the host's own cache.
  fs::path cached_path() const { return host_->bundle_cache->bundle_path(checksum_); }
  // The loop counts on runtime threads while the test polls, hence the atomic load.
  std::uint64_t cycles() const { return host_->reconciliation_totals->total_cycles.load(); }

  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 4}};
  core::TempDir dir_ = core::TempDir::create("kyr-host-reconcile-").value();
  std::shared_ptr<core::registry::InMemoryRegistry> registry_ = core::registry::InMemoryRegistry::create();
  std::shared_ptr<test::StandInNode> node_ = std::make_shared<test::StandInNode>("node-1");
  std::shared_ptr<test::StandInCluster> cluster_ = std::make_shared<test::StandInCluster>(node_);
  std::shared_ptr<cache_test::FakeMeshTransport> transport_ = std::make_shared<cache_test::FakeMeshTransport>();
  std::shared_ptr<reconcile_test::PeerShelf> shelf_ = std::make_shared<reconcile_test::PeerShelf>();
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  const core::ModuleId module_{"echo", "1.2.0", "i1"};
  std::string checksum_;
  std::shared_ptr<HostRuntime> host_;
};

TEST_F(HostReconciliationTest, TheStartUpRunRestoresAPlacedModuleBeforeTheLoopStarts) {
  core::log::ScopedLogCapture logs;
  start();
  // Only these two messages are collected, so the comparison proves that each was logged exactly
  // once as well as their order.
  std::vector<std::string> order;
  for (const auto& e : logs.sink().events()) {
    if (e.message == "Startup reconciliation complete" || e.message == "Reconciliation loop started") {
      order.push_back(e.message);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Startup reconciliation complete", "Reconciliation loop started"}));
  const auto done = logs.sink().find("Startup reconciliation complete");
  ASSERT_TRUE(done);
  // The pass fetched the bundle and then loaded it: it counts as a load.
  EXPECT_EQ(done->field("modules_loaded")->as_uint(), 1u);
  EXPECT_EQ(done->field("errors")->as_uint(), 0u);
  // A single request to the peer shows that the bundle was not fetched a second time for the load.
  ASSERT_EQ(transport_->sent().size(), 1u);
  EXPECT_EQ(transport_->sent()[0].checksum, checksum_);
  EXPECT_TRUE(host_->wasm_provider->has_module(module_));
  // Hashing the file proves that the right bytes were stored, not merely that a file of that name
  // exists.
  EXPECT_EQ(core::security::blake3_hex(core::read_file<std::vector<std::uint8_t>>(cached_path()).value()), checksum_);
}

TEST_F(HostReconciliationTest, ADeletedBundleIsFetchedAgainAndACorruptedOneReplaced) {
  start();
  // The first cycle needs no clock movement. Waiting for it before touching the file keeps the
  // deletion out of that cycle, and the fetch count of 0 shows that the start-up run's own fetch
  // is not part of these totals.
  ASSERT_TRUE(test::eventually([&] { return cycles() == 1; }, 30s));
  EXPECT_EQ(host_->reconciliation_totals->bundles_fetched.load(), 0u);

  fs::remove(cached_path());
  // One step of 10s brings one more cycle. The exact comparison with 2 is stable because the loop
  // cannot run on while the manual clock stands still.
  clock_->advance(10s);
  ASSERT_TRUE(test::eventually([&] { return cycles() == 2; }, 30s));
  EXPECT_EQ(host_->reconciliation_totals->bundles_fetched.load(), 1u);
  EXPECT_TRUE(fs::exists(cached_path()));

  // The file keeps its name but holds three wrong bytes, so a check for existence alone would
  // accept it.
  std::ofstream(cached_path(), std::ios::binary | std::ios::trunc) << "rot";
  clock_->advance(10s);
  ASSERT_TRUE(test::eventually([&] { return cycles() == 3; }, 30s));
  // The first and third cycles both found a file in place, yet the count is 1: it does not grow
  // for each bundle that is merely present.
  EXPECT_EQ(host_->reconciliation_totals->bundles_verified.load(), 1u);
  EXPECT_EQ(core::security::blake3_hex(core::read_file<std::vector<std::uint8_t>>(cached_path()).value()), checksum_);

  // It ran throughout: the bundle came back, the module was not loaded again.
  EXPECT_EQ(host_->reconciliation_totals->modules_loaded.load(), 0u);
  EXPECT_TRUE(host_->wasm_provider->has_module(module_));
  EXPECT_EQ(host_->reconciliation_totals->errors.load(), 0u);
}

}  // namespace kyr::host::host_reconcile_test
