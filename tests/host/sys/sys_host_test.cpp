// The system module in a whole host on a single stand-in node: registered and serving
// through the real bus on the leader, absent on a follower and stopped at shutdown.
#include <gtest/gtest.h>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "host/startup/initialize_runtime.hpp"
#include "host/sys/sys_module.hpp"
#include "support/register_module.hpp"
#include "support/registry_double.hpp"
#include "support/standin_mesh.hpp"
#include "sys_fixture.hpp"

namespace kyr::host::sys_host_test {

namespace fs = std::filesystem;

class SysHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.start());
    // Set before any start; a test that needs to delay or refuse registrations puts its own
    // registry here instead.
    node_->distributed = core::registry::InMemoryRegistry::create();
    fs::create_directories(dir_.path() / "home");
  }
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
  }

  // Builds the configuration and options anew for each call and blocks until startup has either
  // produced a host or failed. A host that comes back must be shut down by the test.
  HostResult<std::shared_ptr<HostRuntime>> start(bool bootstrap = true,
                                                 const std::function<void(HostConfig&)>& adjust = {}) {
    HostConfig c;
    c.data_dir = dir_.path() / "data";
    // Works from `data_dir`, so it has to follow that assignment.
    derive_data_dir_paths(c);
    c.node_id = "node-1";
    c.enable_rbac = false;
    c.bootstrap = bootstrap;
    c.master_key_file = std::nullopt;
    // Runs after the defaults and the derived paths, so whatever a test sets here is what startup
    // sees.
    if (adjust) adjust(c);
    StartupOptions o;
    o.blocking_pool = &runtime_.blocking_pool();
    o.environment = Environment({{"HOME", (dir_.path() / "home").string()},
                                 {"KYR_MASTER_KEY", std::string(64, 'a')}});
    // Ignores the mesh configuration and hands out the fixture's cluster. The capture is a shared
    // pointer, so the host and the fixture own the cluster together.
    o.mesh_factory = [cluster = cluster_](core::mesh::MeshConfig)
        -> boost::asio::awaitable<core::mesh::MeshResult<std::shared_ptr<core::mesh::MeshCluster>>> {
      co_return std::shared_ptr<core::mesh::MeshCluster>(cluster);
    };
    o.leader_wait = std::chrono::milliseconds(300);
    return core::block_on(runtime_, initialize_runtime(std::move(c), std::move(o)));
  }

  // Addresses the service `sys.self` whatever the topic; the topic alone selects the operation. A
  // sender holding just `sys.self` therefore reaches the module, and the module itself judges the
  // capability that the topic needs.
  core::Result<core::message_bus::Response> ask(HostRuntime& host, const core::ModuleId& sender, std::string topic) {
    core::message_bus::BusMessage message;
    message.topic = std::move(topic);
    return core::block_on(runtime_, host.message_bus->send_request(sender, core::MessageTarget::service("sys.self"),
                                                                   std::move(message), core::Duration{5, 0}));
  }

  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 4}};
  core::TempDir dir_ = core::TempDir::create("kyr-sys-host-").value();
  std::shared_ptr<test::StandInNode> node_ = std::make_shared<test::StandInNode>("node-1");
  std::shared_ptr<test::StandInCluster> cluster_ = std::make_shared<test::StandInCluster>(node_);
};

// Follows one host from start to shutdown and tells two refusals apart: a missing capability comes
// back as an ordinary message holding an error reply, an unknown topic as the bus's error
// response.
TEST_F(SysHostTest, OnTheLeaderModulesAskThroughTheBus) {
  core::log::ScopedLogCapture logs;
  auto started = start();
  ASSERT_TRUE(started) << started.error().to_string();
  auto host = std::move(*started);
  EXPECT_EQ(logs.sink().count("Registered sys module: " + sys::sys_module_id().to_string()), 1U);
  EXPECT_EQ(logs.sink().count("Sys module async handler started"), 1U);
  // The fixture turns RBAC off, so no trust store is attached and this line must be absent.
  EXPECT_EQ(logs.sink().count("Sys module configured with TrustStore for session validation"), 0U);

  const core::ModuleId reader{"reader", "1.0.0", "r"};
  const core::ModuleId outsider{"outsider", "1.0.0", "o"};
  // Both senders need records before they ask. They differ in `sys.registry` alone, so the later
  // refusal can only come from that capability.
  ASSERT_TRUE(core::block_on(runtime_, test::register_module(*host->registry, reader, {}, {"sys.self", "sys.registry"})));
  ASSERT_TRUE(core::block_on(runtime_, test::register_module(*host->registry, outsider, {}, {"sys.self"})));

  auto listed = ask(*host, reader, "sys.registry.list");
  ASSERT_TRUE(listed) << listed.error().to_string();
  auto* message = std::get_if<core::message_bus::Response::Message>(&listed->value);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->message.topic, "sys.registry.list.response");
  // Kept as a named object because the loop below walks readers that point into it.
  sys_test::Decoded decoded(*message->message.payload);
  std::vector<std::string> names;
  for (auto m : decoded.reply().getRegistryList().getModules()) names.emplace_back(m.getName().cStr());
  // Sorted so that the check does not depend on the registry's order. The host's own `sys` is
  // listed beside the two modules registered here.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"outsider", "reader", "sys"}));

  auto denied = ask(*host, outsider, "sys.registry.list");
  // The exchange itself succeeds; the refusal is inside the payload.
  ASSERT_TRUE(denied) << denied.error().to_string();
  message = std::get_if<core::message_bus::Response::Message>(&denied->value);
  ASSERT_NE(message, nullptr);
  sys_test::Decoded refused(*message->message.payload);
  ASSERT_TRUE(refused.reply().isError());
  EXPECT_EQ(std::string(refused.reply().getError().getMessage().cStr()), "Missing required capability: sys.registry");

  auto unknown = ask(*host, outsider, "sys.nothing");
  ASSERT_TRUE(unknown);
  auto* error = std::get_if<core::message_bus::Response::Error>(&unknown->value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, "Unknown topic: sys.nothing");

  ASSERT_TRUE(core::block_on(runtime_, shutdown_gracefully(host)));
  EXPECT_EQ(logs.sink().count("Sys module handler stopped cleanly"), 1U);
  // Drops the test's reference while the runtime still runs; TearDown stops the runtime only after
  // the body returns.
  host.reset();
}

TEST_F(SysHostTest, AFollowerRegistersNothing) {
  core::log::ScopedLogCapture logs;
  // The role and the leader's id are set before the start, because the choice to register is made
  // during it.
  node_->leader = false;
  node_->leader_id = "node-0";
  auto started = start(false);
  ASSERT_TRUE(started) << started.error().to_string();
  auto host = std::move(*started);
  EXPECT_EQ(logs.sink().count("Sys module registration skipped: this node is a follower. Module will be replicated "
                              "from leader via Raft."),
            1U);
  // Checks both halves of a registration: no handler on the bus, and no record in the registry.
  // The record lookup itself must succeed and come back empty.
  EXPECT_FALSE(host->message_bus->handler(sys::sys_module_id()));
  auto record = core::block_on(runtime_, host->registry->get_module(sys::sys_module_id()));
  ASSERT_TRUE(record);
  EXPECT_FALSE(*record);
  ASSERT_TRUE(core::block_on(runtime_, shutdown_gracefully(host)));
}

// The module's record is written beside the steps before the module starts; the start
// takes its outcome however it ends, before serving or before failing.
TEST_F(SysHostTest, TheStartWaitsForTheModulesRecord) {
  auto registry = std::make_shared<core::testing::RegistryDouble>();
  node_->distributed = registry;
  const auto id = sys::sys_module_id();
  // Reads the inner registry directly, so the delay or refusal set on the double plays no part in
  // the lookup. A failed read counts as not recorded.
  auto recorded = [&] {
    auto record = core::block_on(runtime_, registry->inner->get_module(id));
    return record && *record;
  };
  // Gives the index of the first event with exactly this message, or the number of events if there
  // is none. Both returns are `std::size_t`, which the lambda's deduced return type requires.
  auto position = [](const core::log::CaptureSink& sink, std::string_view message) {
    const auto events = sink.events();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].message == message) return i;
    }
    return events.size();
  };
  {
    SCOPED_TRACE("a slow record");
    core::log::ScopedLogCapture logs;
    registry->slow_registrations(std::chrono::milliseconds(150));
    auto started = start();
    ASSERT_TRUE(started) << started.error().to_string();
    auto host = std::move(*started);
    EXPECT_TRUE(recorded());
    EXPECT_TRUE(host->message_bus->handler(id));
    // Serving has to begin after the delayed record is in, and the order of the two log lines
    // shows it.
    EXPECT_LT(position(logs.sink(), "Registered sys module: " + id.to_string()),
              position(logs.sink(), "Sys module async handler started"));
    ASSERT_TRUE(core::block_on(runtime_, shutdown_gracefully(host)));
  }
  {
    SCOPED_TRACE("a record refused");
    registry->slow_registrations(std::chrono::milliseconds(150), core::CoreError::registry("no quorum"));
    auto started = start();
    ASSERT_FALSE(started);
    // The registry's own error stays readable at the end, behind one wrapping from the module's
    // registration and one from startup.
    EXPECT_EQ(started.error().to_string(),
              "Operation failed: Failed to register sys module: Runtime error: Failed to register sys module: Registry "
              "error: no quorum");
    // The blocks share one registry, so this also relies on the first host's record being gone by
    // now.
    EXPECT_FALSE(recorded());
  }
  {
    SCOPED_TRACE("another step failing meanwhile");
    registry->slow_registrations(std::chrono::milliseconds(150));
    // A plain file stands where a directory is needed, so nothing can be created beneath it. The
    // trust store step fails on that while the record is still held back for 150 ms.
    const auto blocker = dir_.path() / "not-a-directory";
    ASSERT_TRUE(core::write_file_atomic(blocker, std::string_view("x")));
    auto started = start(true, [&](HostConfig& c) {
      c.enable_rbac = true;
      c.trust_store_path = blocker / "trust_store.toml";
    });
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().to_string().find("Failed to create trust store"), std::string::npos)
        << started.error().to_string();
    // Nothing of the failed start goes on: its write has ended.
    EXPECT_TRUE(recorded());
  }
}

}  // namespace kyr::host::sys_host_test
