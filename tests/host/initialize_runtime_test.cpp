// Host start-up from a configuration: standalone, with RBAC on and off, with a single-node
// stand-in mesh, and the failures that end it.
#include "host/startup/initialize_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/async/runtime.hpp"
#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "host/reconcile/reconcile_records.hpp"
#include "host/startup/expiry_tasks.hpp"
#include "fake_mesh_transport.hpp"
#include "support/eventually.hpp"
#include "support/standin_mesh.hpp"

namespace kyr::host::startup_test {

namespace fs = std::filesystem;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class InitializeRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.start());
    data_ = dir_.path() / "data";
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
  }
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
  }

  HostConfig config(bool rbac = false) const {
    HostConfig c;
    c.data_dir = data_;
    derive_data_dir_paths(c);
    c.node_id = "node-1";
    c.enable_rbac = rbac;
    c.master_key_file = std::nullopt;
    return c;
  }

  StartupOptions options(Environment::Vars extra = {}) {
    StartupOptions o;
    o.blocking_pool = &runtime_.blocking_pool();
    Environment::Vars vars{{"HOME", home_.string()}, {"KYR_MASTER_KEY", kKey}};
    for (auto& v : extra) vars.push_back(std::move(v));
    o.environment = Environment(std::move(vars));
    return o;
  }

  HostResult<std::shared_ptr<HostRuntime>> start(HostConfig c, StartupOptions o) {
    return core::block_on(runtime_, initialize_runtime(std::move(c), std::move(o)));
  }
  void stop(std::shared_ptr<HostRuntime>& host) {
    ASSERT_TRUE(core::block_on(runtime_, shutdown_gracefully(host)));
    host.reset();
  }

  core::Runtime runtime_{core::RuntimeOptions{.worker_threads = 4}};
  core::TempDir dir_ = core::TempDir::create("kyr-start-").value();
  fs::path data_;
  fs::path home_;
};

TEST_F(InitializeRuntimeTest, StandaloneHostComesUpAndGoesDownCleanly) {
  core::log::ScopedLogCapture logs;
  auto host = start(config(false), options());
  ASSERT_TRUE(host) << host.error().to_string();
  auto runtime = std::move(*host);

  EXPECT_TRUE(runtime->ready);
  EXPECT_FALSE(runtime->mesh_cluster);
  EXPECT_TRUE(std::dynamic_pointer_cast<core::registry::InMemoryRegistry>(runtime->registry));
  EXPECT_TRUE(runtime->message_bus && runtime->event_bus && runtime->kv_store);
  EXPECT_TRUE(runtime->native_runtime && runtime->process_provider);
  EXPECT_TRUE(runtime->bundle_cache);
  EXPECT_FALSE(runtime->bundle_client);
  EXPECT_FALSE(runtime->cluster_session_secret);
  EXPECT_FALSE(runtime->audit_logger);
  for (const auto* sub : {"logs/modules", "logs/archive", "tmp/module-extract", "tmp/ipc", "trust", "data", "modules"}) {
    EXPECT_TRUE(fs::is_directory(data_ / sub)) << sub;
  }
  // The owner's, with search for others on a root host whose modules run as another user.
  EXPECT_EQ(mode_of(data_), ::geteuid() == 0 ? 0711U : 0700U);
  EXPECT_EQ(mode_of(data_ / "kyr.sock"), 0600U);
  EXPECT_FALSE(fs::exists(data_ / "trust_store.toml"));
  EXPECT_EQ(logs.sink().count("RBAC disabled - Divarur grants Admin to all authenticated clients (INSECURE)"), 1U);
  EXPECT_EQ(logs.sink().count("Cluster mode: single-node"), 1U);
  EXPECT_EQ(logs.sink().count("Sys module not registered: mesh coordinator not available (test mode)"), 1U);
  EXPECT_EQ(logs.sink().count("No modules.toml found or no enabled modules"), 1U);
  EXPECT_EQ(logs.sink().count("Reconciliation loop started"), 1U);
  EXPECT_TRUE(runtime->reconciliation_status->running);
  EXPECT_EQ(logs.sink().count("Runtime initialization complete"), 1U);

  stop(runtime);
  EXPECT_FALSE(runtime ? runtime->reconciliation_status->running.load() : false);
  EXPECT_FALSE(fs::exists(data_ / "kyr.sock"));
}

TEST_F(InitializeRuntimeTest, RbacOnAFreshDataDirectoryCreatesItsFilesPrivately) {
  core::log::ScopedLogCapture logs;
  auto host = start(config(true), options());
  ASSERT_TRUE(host) << host.error().to_string();
  auto runtime = std::move(*host);
  EXPECT_TRUE(runtime->audit_logger);
  ASSERT_TRUE(runtime->cluster_session_secret);
  EXPECT_TRUE(fs::exists(data_ / "trust_store.toml"));
  EXPECT_EQ(mode_of(data_ / "audit.jsonl"), 0600U);
  EXPECT_EQ(mode_of(data_ / "session_secret"), 0600U);
  ASSERT_TRUE(runtime->config().trust_store_path);
  EXPECT_EQ(*runtime->config().trust_store_path, data_ / "trust_store.toml");
  stop(runtime);

  // A second start reuses the secret.
  auto again = start(config(true), options());
  ASSERT_TRUE(again) << again.error().to_string();
  std::ifstream in(data_ / "session_secret", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE((*again)->cluster_session_secret);
  EXPECT_EQ(stored, std::string((*again)->cluster_session_secret->begin(), (*again)->cluster_session_secret->end()));
  stop(*again);
}

TEST_F(InitializeRuntimeTest, StartUpFailures) {
  struct Case {
    std::string name;
    std::function<void(HostConfig&, const fs::path& root, const fs::path& data)> arrange;
    HostError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases{
      {"bad node id", [](HostConfig& c, const fs::path&, const fs::path&) { c.node_id = "Node_1"; }, HostError::Kind::InvalidNodeId,
       "Invalid node ID format: Node ID 'Node_1' must be lowercase with hyphens only"},
      {"uncreatable data dir",
       [](HostConfig& c, const fs::path& root, const fs::path& data) {
         std::ofstream(root / "file") << "x";
         c.data_dir = root / "file" / "data";
         derive_data_dir_paths(c);
       },
       HostError::Kind::ConfigError, "Configuration error: IO error: "},
      {"seeds without cluster support",
       [](HostConfig& c, const fs::path&, const fs::path&) { c.seeds = std::vector<std::string>{"node-2@10.0.0.2:7000"}; },
       HostError::Kind::OperationFailed, "Operation failed: Failed to create mesh node: "},
      {"broken modules.toml with fail_on_bootstrap_error",
       [](HostConfig& c, const fs::path& root, const fs::path& data) {
         fs::create_directories(data);
         std::ofstream(data / "modules.toml") << "[[modules]\n";
         c.fail_on_bootstrap_error = true;
       },
       HostError::Kind::ModuleLoadError, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    auto cfg = config(false);
    c.arrange(cfg, dir_.path(), data_);
    auto host = start(cfg, options());
    ASSERT_FALSE(host);
    if (!c.text.empty()) { EXPECT_TRUE(host.error().to_string().starts_with(c.text)) << host.error().to_string(); }
    // A failed start leaves no socket behind.
    EXPECT_FALSE(fs::exists(cfg.data_dir / "kyr.sock"));
  }
}

TEST_F(InitializeRuntimeTest, BadNodeIdAfterTheFirstRunBootstrap) {
  auto cfg = config(true);
  cfg.node_id = "node 1";
  auto host = start(cfg, options());
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind(), HostError::Kind::InvalidNodeId);
  // The bootstrap ran first.
  EXPECT_TRUE(fs::exists(data_ / "audit.jsonl"));
}

// Without a key nothing is written: an audit log or trust store left behind would make
// the next start take the data directory for an installation.
TEST_F(InitializeRuntimeTest, MissingMasterKeyFailsBeforeTheFirstRunBootstrap) {
  auto o = options();
  o.environment = Environment(Environment::Vars{{"HOME", home_.string()}});
  auto host = start(config(true), std::move(o));
  ASSERT_FALSE(host);
  EXPECT_TRUE(host.error().to_string().starts_with("Operation failed: Master key error: ")) << host.error().to_string();
  EXPECT_FALSE(fs::exists(data_));
}

// A TOML fault quotes its line over several lines: each is an event of its own, so no
// event holds a line break, and the failure counts among the reconciliation errors.
TEST_F(InitializeRuntimeTest, BadModulesTomlIsLoggedLineByLineAndCounted) {
  core::log::ScopedLogCapture logs;
  fs::create_directories(data_);
  std::ofstream(data_ / "modules.toml") << "version = \"1.0\"\n[[modules]]\nbundle = \"x.kyrz\"\nenabled = tru\n";
  auto host = start(config(false), options());
  ASSERT_TRUE(host) << host.error().to_string();
  std::vector<std::string> lines;
  for (const auto& e : logs.sink().events()) {
    EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
    if (e.target == "kyr_host" && e.level == core::log::Level::Warn) lines.push_back(e.message);
  }
  const auto first = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("Manifest bootstrap failed: "); });
  ASSERT_NE(first, lines.end());
  EXPECT_NE(first->find("TOML parse error at line 4, column 11"), std::string::npos) << *first;
  ASSERT_GE(lines.end() - first, 5);
  EXPECT_EQ(first[2], "4 | enabled = tru");
  EXPECT_EQ(first[4], "expected a value, found `t`");
  ASSERT_TRUE((*host)->reconciliation_totals);
  EXPECT_GE((*host)->reconciliation_totals->errors.load(), 1U);
  stop(*host);
}

TEST_F(InitializeRuntimeTest, SoftFailuresOnlyWarn) {
  core::log::ScopedLogCapture logs;
  fs::create_directories(data_);
  std::ofstream(data_ / "bundle_cache") << "not a directory";
  std::ofstream(data_ / "modules.toml") << "[[modules]\n";
  auto host = start(config(false), options({{"KYR_MODULE_CONFIG_OVERRIDES", "[1]"}}));
  ASSERT_TRUE(host) << host.error().to_string();
  // A file where the cache's folder must be is moved aside, and the cache works.
  EXPECT_TRUE((*host)->bundle_cache);
  EXPECT_EQ(logs.sink().count("Moved aside what stood where a bundle cache folder must be"), 1U);
  EXPECT_EQ(logs.sink().count("Bundle-based module loading will not be available"), 0U);
  EXPECT_EQ(logs.sink().count("Starting reconciliation loop for self-healing module lifecycle"), 1U);
  EXPECT_EQ(logs.sink().count("Runtime will continue without modules from manifest"), 1U);
  bool overrides_warned = false;
  for (const auto& e : logs.sink().events()) {
    overrides_warned |= e.message.starts_with("Failed to parse KYR_MODULE_CONFIG_OVERRIDES: ");
  }
  EXPECT_TRUE(overrides_warned);
  EXPECT_EQ(logs.sink().count("Runtime initialization complete"), 1U);
  stop(*host);
}

TEST_F(InitializeRuntimeTest, ConfigOverridesAreCountedAndBootstrapCanBeOff) {
  core::log::ScopedLogCapture logs;
  auto cfg = config(false);
  cfg.bootstrap_base_modules = false;
  auto host = start(cfg, options({{"KYR_MODULE_CONFIG_OVERRIDES", " {} "}}));
  ASSERT_TRUE(host) << host.error().to_string();
  EXPECT_EQ(logs.sink().count("Applying 0 CLI module config override(s)"), 1U);
  EXPECT_EQ(logs.sink().count("No modules.toml found or no enabled modules"), 0U);
  stop(*host);
}

TEST_F(InitializeRuntimeTest, HostWithoutAWebAssemblyEngineStillStarts) {
  core::log::ScopedLogCapture logs;
  auto o = options();
  o.wasm_factory = [](core::runtime::wasm::WasmSecurityConfig, std::shared_ptr<core::runtime::wasm::WasmHostServices>,
                      std::shared_ptr<core::message_bus::MessageBus>, std::shared_ptr<core::EventBusService>,
                      core::services::ScopedKvFactory)
      -> boost::asio::awaitable<core::Result<std::shared_ptr<core::runtime::wasm::WasmRuntimeProvider>>> {
    co_return core::fail(core::CoreError::runtime("no engine"));
  };
  auto host = start(config(false), std::move(o));
  ASSERT_TRUE(host) << host.error().to_string();
  EXPECT_FALSE((*host)->wasm_provider);
  EXPECT_EQ(logs.sink().count("WASM runtime not available: Runtime error: no engine"), 1U);
  EXPECT_EQ(logs.sink().count("WASM modules will not be loadable on this host"), 1U);
  stop(*host);
}

// The mesh path, on a single stand-in node.
class MeshStartupTest : public InitializeRuntimeTest {
 protected:
  void SetUp() override {
    InitializeRuntimeTest::SetUp();
    node_ = std::make_shared<test::StandInNode>("node-1");
    node_->distributed = core::registry::InMemoryRegistry::create();
    node_->node_transport = std::make_shared<cache_test::FakeMeshTransport>();
    cluster_ = std::make_shared<test::StandInCluster>(node_);
  }

  StartupOptions mesh_options() {
    auto o = options();
    o.mesh_factory = [cluster = cluster_, this](core::mesh::MeshConfig given)
        -> boost::asio::awaitable<core::mesh::MeshResult<std::shared_ptr<core::mesh::MeshCluster>>> {
      given_ = given;
      co_return std::shared_ptr<core::mesh::MeshCluster>(cluster);
    };
    o.leader_wait = std::chrono::milliseconds(300);
    return o;
  }

  std::shared_ptr<test::StandInNode> node_;
  std::shared_ptr<test::StandInCluster> cluster_;
  std::optional<core::mesh::MeshConfig> given_;
};

TEST_F(MeshStartupTest, LeaderNodeServesTheRegistryAndGetsTheCallbacks) {
  core::log::ScopedLogCapture logs;
  auto cfg = config(true);
  cfg.node_labels = {{"zone", "a"}, {"kyr.io/platform", "forged"}};
  auto host = start(cfg, mesh_options());
  ASSERT_TRUE(host) << host.error().to_string();
  auto runtime = std::move(*host);
  EXPECT_EQ(runtime->registry, node_->distributed);
  EXPECT_EQ(runtime->mesh_cluster, cluster_);
  EXPECT_TRUE(runtime->bundle_client);
  EXPECT_TRUE(node_->invalidation);
  EXPECT_TRUE(node_->capability_event);
  ASSERT_TRUE(node_->started_bootstrap);
  EXPECT_TRUE(*node_->started_bootstrap);
  ASSERT_TRUE(given_);
  EXPECT_EQ(given_->labels.at("zone"), "a");
  EXPECT_EQ(given_->labels.at("kyr.io/platform"), "linux-x86_64");
  EXPECT_EQ(given_->election_tick, 50U);
  EXPECT_EQ(given_->node_id, "node-1");
  // The admin socket opened only once the registry listed the nodes active.
  EXPECT_EQ(cluster_->listings.load(), 1);
  // The session secret went through the mesh's key/value data, not the local file.
  EXPECT_EQ(node_->kv.count("config:session_secret"), 1U);
  EXPECT_FALSE(fs::exists(data_ / "session_secret"));
  EXPECT_EQ(logs.sink().count("Bootstrap node elected as leader, DistributedRegistry ready for writes"), 1U);
  EXPECT_EQ(logs.sink().count("Wired capability event callback for sys.capability.changed events"), 1U);
  EXPECT_EQ(logs.sink().count("BundleClient initialized for peer-to-peer bundle distribution"), 1U);

  // The capability change callback writes the audit line.
  node_->capability_event("m", std::nullopt, "grant", {"kv.read"}, "admin");
  EXPECT_EQ(logs.sink().count("Capability change event"), 1U);

  stop(runtime);
  EXPECT_EQ(cluster_->shutdowns, 1);
}

// The expiry tasks run on the first node's database, start last and stop at shutdown.
TEST_F(MeshStartupTest, TheExpiryTasksStartOnTheFirstNodesDatabaseAndStopAtShutdown) {
  auto storage = core::block_on(runtime_, core::mesh::SqliteStorage::open_in_memory(runtime_.blocking_pool()));
  ASSERT_TRUE(storage) << storage.error().to_string();
  node_->storage = *storage;
  core::log::ScopedLogCapture logs;
  auto host = start(config(false), mesh_options());
  ASSERT_TRUE(host) << host.error().to_string();
  auto runtime = std::move(*host);
  std::vector<std::string> order;
  for (const auto& e : logs.sink().events()) {
    for (const char* m : {"Starting trust expiration checker for automatic policy revocation",
                          "Trust expiration checker started", "Capability expiry cleanup task started",
                          "Runtime initialization complete"}) {
      if (e.message == m) order.push_back(m);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Starting trust expiration checker for automatic policy revocation",
                                             "Trust expiration checker started",
                                             "Capability expiry cleanup task started",
                                             "Runtime initialization complete"}));
  EXPECT_TRUE(core::block_on(runtime_, [](std::shared_ptr<HostRuntime> r) -> boost::asio::awaitable<bool> {
    auto trust = co_await r->trust_checker_task.lock();
    auto cleanup = co_await r->capability_cleanup_task.lock();
    co_return trust->has_value() && cleanup->has_value();
  }(runtime)));
  // Each makes its first pass at once.
  EXPECT_TRUE(test::eventually([&] { return logs.sink().count("No expired trust policies found") == 1; }));

  stop(runtime);
  EXPECT_EQ(logs.sink().count("Trust expiration checker stopped"), 1U);
  EXPECT_EQ(logs.sink().count("Capability expiry cleanup task stopped"), 1U);
}

// The host's proposer hands each command to the node's own engine, after the call returned.
TEST_F(MeshStartupTest, TheRevocationProposerReportsANodeWithoutRaft) {
  core::log::ScopedLogCapture logs;
  auto propose = propose_trust_revocation(node_, runtime_.executor());
  auto proposed = propose(core::KyrCommand{core::commands::RevokeTrustPolicy{"fp", "system:expiration-checker"}});
  EXPECT_TRUE(proposed);
  EXPECT_TRUE(test::eventually(
      [&] { return logs.sink().count("Raft not available for trust policy revocation") == 1; }));
}

TEST_F(MeshStartupTest, MeshFailuresEndStartUp) {
  struct Case {
    std::string name;
    std::function<void(test::StandInNode&)> arrange;
    std::string text;
  };
  const std::vector<Case> cases{
      {"start", [](test::StandInNode& n) { n.start_error = core::mesh::MeshError::consensus("no quorum"); },
       "Operation failed: Failed to initialize cluster: Consensus error: no quorum"},
      {"router", [](test::StandInNode& n) { n.router_error = core::mesh::MeshError::network("down"); },
       "Operation failed: Failed to initialize router: Network error: down"},
      {"never leader",
       [](test::StandInNode& n) {
         n.leader = false;
         n.leader_id = std::nullopt;
       },
       "Operation failed: Timeout waiting for bootstrap node to become leader"},
      {"no registry", [](test::StandInNode& n) { n.distributed.reset(); },
       "Operation failed: Failed to get registry: Configuration error: Registry not initialized for node node-1. Use "
       "MeshCluster::create_cluster() to properly initialize the mesh."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node_ = std::make_shared<test::StandInNode>("node-1");
    node_->distributed = core::registry::InMemoryRegistry::create();
    cluster_ = std::make_shared<test::StandInCluster>(node_);
    c.arrange(*node_);
    auto host = start(config(false), mesh_options());
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().to_string(), c.text);
  }
}

// The bootstrap node restarted on its directory finds another node leading: it starts as
// a follower, as any member would.
TEST_F(MeshStartupTest, ABootstrapNodeRestartedUnderAnotherLeaderStartsAsAFollower) {
  core::log::ScopedLogCapture logs;
  node_->leader = false;
  node_->leader_id = std::string("node-2");
  auto host = start(config(true), mesh_options());
  ASSERT_TRUE(host) << host.error().to_string();
  ASSERT_TRUE(node_->started_bootstrap);
  EXPECT_TRUE(*node_->started_bootstrap);
  EXPECT_EQ(logs.sink().count("Cluster membership established, node joined as follower"), 1U);
  EXPECT_EQ(logs.sink().count("Bootstrap node elected as leader, DistributedRegistry ready for writes"), 0U);
  stop(*host);
}

TEST_F(MeshStartupTest, FollowerWaitsForMembershipAndWorkerDoesNotWait) {
  {
    auto cfg = config(false);
    cfg.bootstrap = false;
    node_->leader = false;
    node_->leader_id = std::nullopt;
    auto host = start(cfg, mesh_options());
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().to_string(), "Operation failed: Timeout waiting for cluster membership");
  }
  {
    core::log::ScopedLogCapture logs;
    node_->worker = true;
    node_->worker_client = core::registry::InMemoryRegistry::create();
    auto host = start(config(false), mesh_options());
    ASSERT_TRUE(host) << host.error().to_string();
    EXPECT_EQ((*host)->registry, node_->worker_client);
    EXPECT_EQ(logs.sink().count("Worker node 1 ready (no Raft participation)"), 1U);
    stop(*host);
  }
}

}  // namespace kyr::host::startup_test
