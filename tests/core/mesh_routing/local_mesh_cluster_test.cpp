// The cluster of one process: its derived settings, node groups, the health monitor's
// sweep, and whole creations on loopback (one node, three, one voter with workers, a node
// of a multi-process cluster, failing starts, private temporary files).
#include "core/mesh_routing/local_mesh_cluster.hpp"
#include "core/mesh_routing/host_mesh_cluster.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/log/log_capture.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/mesh_routing/mesh_router.hpp"
#include "core/registry/distributed_registry.hpp"
#include "support/echo_test_handler.hpp"
#include "support/eventually.hpp"
#include "support/runtime_fixture.hpp"
#include "support/short_mesh_settings.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::core::mesh_routing {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
namespace fs = std::filesystem;

TEST(ClusterSettings, NodeNumbersSortNumberedIdsFirst) {
  struct Case {
    std::string id;
    std::uint64_t number;
  };
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {{"node-7", 7},    {"node-+7", 7},   {"node-07", 7},   {"node-", kLast},
                        {"node-x", kLast}, {"node--1", kLast}, {"node-+", kLast}, {"alpha", kLast},
                        {"node-18446744073709551615", kLast}, {"node-18446744073709551616", kLast},
                        {"node-1a", kLast}, {"node-0", 0}};
  for (const auto& c : cases) EXPECT_EQ(node_number(c.id), c.number) << c.id;
}

TEST(ClusterSettings, ChannelGroupsAndHealthTiming) {
  EXPECT_EQ(failure_channel_capacity(1), 3u);
  EXPECT_EQ(failure_channel_capacity(499), 1497u);
  EXPECT_EQ(failure_channel_capacity(500), 1500u);
  EXPECT_EQ(failure_channel_capacity(4'000'000'000u), 1500u);

  struct GroupCase {
    std::uint32_t size;
    std::optional<std::uint64_t> given;
    std::uint64_t groups;
  };
  const GroupCase groups[] = {{1, std::nullopt, 1},  {250, std::nullopt, 1}, {251, std::nullopt, 2},
                              {500, std::nullopt, 2}, {501, std::nullopt, 3}, {1000, std::nullopt, 4},
                              {10000, 1u, 1},         {10000, 0u, 1},         {3, 7u, 7}};
  for (const auto& g : groups) {
    auto config = mesh::MeshConfig::make("/d", 7000);
    config.cluster_size = g.size;
    config.node_group_count = g.given;
    EXPECT_EQ(node_group_count(config), g.groups) << g.size;
  }

  struct TimingCase {
    std::uint32_t size;
    bool adaptive;
    std::chrono::milliseconds check, failure;
  };
  const TimingCase timings[] = {{1, true, 150ms, 1000ms}, {3, true, 161ms, 1078ms}, {1 << 30, true, 300ms, 2000ms},
                                {3, false, 2000ms, 5000ms}};
  for (const auto& t : timings) {
    auto config = mesh::MeshConfig::make("/d", 7000);
    config.cluster_size = t.size;
    config.adaptive_timeouts = t.adaptive;
    if (!t.adaptive) config.base_heartbeat_ms = 1;  // ignored when fixed
    EXPECT_EQ(health_timing(config), std::pair(t.check, t.failure)) << t.size;
  }
  auto nan = mesh::MeshConfig::make("/d", 7000);
  nan.cluster_size = 3;
  nan.timeout_scale = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(health_timing(nan), std::pair(300ms, 2000ms));  // the cap
}

// Loopback ports `count` in a row that nobody listens on right now.
std::uint16_t free_ports(std::uint16_t count) {
  const auto base = test::free_loopback_ports(count);
  if (base == 0) ADD_FAILURE() << "no free ports";
  return base;
}

class LocalMeshClusterTest : public core::testing::RuntimeFixture {
 protected:
  void TearDown() override {
    for (auto& cluster : clusters_) run(cluster->shutdown());
  }

  mesh::MeshConfig config_of(std::uint32_t size, std::uint16_t base_port) {
    return core::testing::loopback_cluster_config(dir_.path() / "data", base_port, size);
  }

  MeshClusterOptions options() { return core::testing::short_cluster_options(&runtime_, dir_.path() / "tmp"); }

  // The created cluster (kept for TearDown), or the error text.
  std::pair<std::shared_ptr<LocalMeshCluster>, std::string> create(mesh::MeshConfig config, MeshClusterOptions o) {
    auto made = run(create_cluster(std::move(config), std::move(o)));
    if (!made) return {nullptr, made.error().to_string()};
    clusters_.push_back(*made);
    // As the host does before it serves: the registry lists the nodes active.
    run((*made)->nodes_listed());
    return {*made, ""};
  }

  static std::vector<std::string> ids_of(const std::vector<std::shared_ptr<mesh::MeshNode>>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->id());
    return out;
  }

  TempDir dir_ = *TempDir::create("mesh-cluster-");
  std::vector<std::shared_ptr<MeshClusterBase>> clusters_;
};

// Layouts of the node set-up: which nodes run Raft, who leads, which log lines and
// routers a creation gives, and the background tasks of a single-process cluster.
TEST_F(LocalMeshClusterTest, SetsUpEachLayout) {
  struct Case {
    std::string name;
    std::uint32_t size;
    std::optional<std::uint32_t> control_plane;
    std::vector<bool> workers;
    std::size_t followers_spawned;
    std::size_t routers;
    bool all_started_line;
  };
  const Case cases[] = {
      {"one node", 1, std::nullopt, {false}, 0, 1, false},
      {"three voters", 3, std::nullopt, {false, false, false}, 2, 3, true},
      {"one voter two workers", 3, 1u, {false, true, true}, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_of(c.size, free_ports(static_cast<std::uint16_t>(c.size)));
    config.control_plane_count = c.control_plane;
    config.data_dir = dir_.path() / c.name;
    log::ScopedLogCapture capture;
    auto [cluster, error] = create(config, options());
    ASSERT_TRUE(cluster) << error;

    const auto nodes = cluster->real_nodes();
    std::vector<std::string> want_ids;
    for (std::uint32_t i = 0; i < c.size; ++i) want_ids.push_back(fmt::format("node-{}", i));
    EXPECT_EQ(ids_of(nodes), want_ids);
    std::vector<bool> workers;
    std::size_t leaders = 0;
    for (const auto& node : nodes) {
      workers.push_back(node->is_worker());
      EXPECT_EQ(node->state(), mesh::MeshNodeState::Started);
      if (run(node->is_leader()) && !node->is_worker()) ++leaders;
    }
    EXPECT_EQ(workers, c.workers);
    EXPECT_EQ(leaders, 1u);
    EXPECT_TRUE(run(nodes[0]->is_leader())) << "the bootstrap node leads first";
    EXPECT_EQ(cluster->first_real_node()->id(), "node-0");
    EXPECT_TRUE(cluster->cluster_manager()->state().leader_id.has_value());
    // A lone node has no other node to fail over to, so no coordinator database.
    EXPECT_EQ(fs::exists(config.data_dir / "coordinator.db"), c.size > 1);
    EXPECT_EQ(cluster->storage() != nullptr, c.size > 1);
    EXPECT_TRUE(fs::exists(config.data_dir / "node-0" / "mesh_node-0.db"));
    // The registry's listing of the nodes, awaited by create(): the leader's view has the
    // bootstrap node active.
    auto distributed = std::dynamic_pointer_cast<registry::DistributedRegistry>(nodes[0]->registry());
    ASSERT_TRUE(distributed);
    EXPECT_TRUE(distributed->state().active_nodes.contains("node-0"));

    std::size_t followers = 0, routers = 0, all_started = 0;
    for (const auto& e : capture.sink().events()) {
      if (e.message.starts_with("Phase 1: Spawning control plane follower")) ++followers;
      if (e.message.starts_with("Router initialized on control plane node")) ++routers;
      if (e.message.starts_with("All nodes initialized")) ++all_started;
    }
    EXPECT_EQ(followers, c.followers_spawned);
    EXPECT_EQ(routers, c.routers);
    EXPECT_EQ(all_started, c.all_started_line ? 1u : 0u);
    EXPECT_TRUE(capture.sink().find(fmt::format("Successfully initialized {} REAL distributed nodes with quorum", c.size)));
    EXPECT_TRUE(capture.sink().find(fmt::format("Initialized health tracking for {} nodes", c.size)));
    EXPECT_EQ(cluster->background_task_count(), 3u);

    // The monitor tracks the nodes of the table.
    EXPECT_TRUE(test::eventually([&] { return cluster->health_monitor()->records().size() == c.size; }));
  }
}

TEST_F(LocalMeshClusterTest, ForceShutdownAbortsTheListedTasksOnce) {
  auto [cluster, error] = create(config_of(1, free_ports(1)), options());
  ASSERT_TRUE(cluster) << error;
  log::ScopedLogCapture capture;
  cluster->force_shutdown();
  EXPECT_TRUE(cluster->shutdown_token().is_cancelled());
  EXPECT_TRUE(capture.sink().find("MeshCluster force_shutdown: aborted 3 background tasks"));
  capture.sink().clear();
  cluster->force_shutdown();
  // Only the cluster's own lines: an aborted task may still log its end meanwhile.
  std::vector<std::string> lines;
  for (const auto& e : capture.sink().events()) {
    if (e.message.starts_with("MeshCluster ")) lines.push_back(e.message);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"MeshCluster force_shutdown: cancelling all background tasks"});
}

// With seeds the host's node is created and stored but not started, and the creation
// leaves routers, restore, on-ready and the background tasks to the host.
TEST_F(LocalMeshClusterTest, MultiProcessNodeIsStoredUnstarted) {
  const auto port = free_ports(1);
  auto config = config_of(1, port);
  config.node_id = "alpha";
  config.seed_peers = std::map<std::string, tcp::endpoint>{{"beta", tcp::endpoint(boost::asio::ip::address_v4::loopback(), 1)}};
  log::ScopedLogCapture capture;
  auto made = run(create_host_cluster(config, options()));
  ASSERT_TRUE(made) << made.error().to_string();
  auto cluster = *made;
  clusters_.push_back(cluster);
  const auto node = cluster->first_real_node();
  ASSERT_TRUE(node);
  EXPECT_EQ(node->id(), "alpha");
  EXPECT_EQ(node->state(), mesh::MeshNodeState::Created);
  EXPECT_EQ(cluster->background_task_count(), 0u);
  EXPECT_TRUE(capture.sink().find("Multi-process deployment detected: 1 external seed peers configured"));
  EXPECT_TRUE(capture.sink().find("Multi-process deployment: returning early - kyr-host will complete initialization"));
  EXPECT_FALSE(capture.sink().find("Waiting for cluster formation with leader election..."));
  EXPECT_FALSE(capture.sink().find("Invoking on_ready() lifecycle callbacks on all loaded modules"));

  run(cluster->start_failover_tasks());
  EXPECT_EQ(cluster->background_task_count(), 2u);
  run(cluster->start_failover_tasks());  // once only
  EXPECT_EQ(cluster->background_task_count(), 2u);
}

// Failing starts name the node; a failed set-up stops the follower starts it began, so
// their ports are free again.
TEST_F(LocalMeshClusterTest, FailingStartsNameTheNodeAndStopTheFollowers) {
  struct Case {
    std::string name;
    std::uint32_t size;
    std::optional<std::uint32_t> control_plane;
    std::uint16_t taken;  // the index whose port is occupied
    std::string prefix;
  };
  const Case cases[] = {
      {"worker", 3, 1u, 2, "Configuration error: Failed to initialize worker node 2: "},
      {"bootstrap", 3, std::nullopt, 0, "Configuration error: Failed to initialize control plane bootstrap: "},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = free_ports(static_cast<std::uint16_t>(c.size));
    tcp::acceptor blocker(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(base + c.taken)));
    auto config = config_of(c.size, base);
    config.control_plane_count = c.control_plane;
    config.data_dir = dir_.path() / c.name;
    auto [cluster, error] = create(config, options());
    ASSERT_FALSE(cluster);
    EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    blocker.close();
    for (std::uint16_t i = 0; i < c.size; ++i) {
      boost::system::error_code ec;
      tcp::acceptor again(io);
      again.open(tcp::v4(), ec);
      // Closed connections may linger in TIME_WAIT; only a listener still open counts.
      again.set_option(tcp::acceptor::reuse_address(true), ec);
      again.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(base + i)), ec);
      EXPECT_FALSE(ec) << "port of node " << i << " still held";
    }
  }
}

// Non-persistent clusters keep their database and node directories in private temporary
// files (0600, 0700), removed at shutdown; two creations never share one.
TEST_F(LocalMeshClusterTest, TemporaryFilesArePrivateAndRemoved) {
  auto opts = options();
  auto config = config_of(2, free_ports(2));
  config.persistent_node_dirs = false;
  auto [first, error] = create(config, opts);
  ASSERT_TRUE(first) << error;
  auto second_config = config_of(2, free_ports(2));
  second_config.persistent_node_dirs = false;
  auto [second, error2] = create(second_config, opts);
  ASSERT_TRUE(second) << error2;

  const auto db = first->storage_path();
  EXPECT_EQ(db.parent_path(), opts.temp_dir);
  EXPECT_TRUE(db.filename().string().starts_with("kyr_coordinator_"));
  EXPECT_NE(db, second->storage_path());
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto node_dir = first->first_real_node()->config().data_dir;
  ASSERT_EQ(::stat(node_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(config.data_dir / "coordinator.db"));

  run(first->shutdown());
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(node_dir));
  EXPECT_TRUE(fs::exists(second->storage_path()));
}

}  // namespace
}  // namespace kyr::core::mesh_routing

namespace kyr::test {
namespace {

TEST(EchoTestHandler, RepliesOnReplyTopicWithoutHeaders) {
  const core::ModuleId module{"m", "1.0.0", "default"};
  struct Case {
    std::string payload;
    std::string want;
  };
  const Case cases[] = {{"hi", "Echo from m@1.0.0/default: hi"},
                        {std::string("a\xff" "b", 3), "Echo from m@1.0.0/default: a\xef\xbf\xbd" "b"},
                        {"", "Echo from m@1.0.0/default: "}};
  for (const auto& c : cases) {
    core::message_bus::BusMessage request;
    request.topic = "t";
    request.payload = std::make_shared<const std::vector<std::uint8_t>>(c.payload.begin(), c.payload.end());
    request.headers = std::map<std::string, std::string>{{"k", "v"}};
    request.ttl = core::Duration{3, 0};
    const auto reply = echo_test_reply(module, EchoVariant::Cluster, request);
    EXPECT_EQ(reply.topic, "reply:t");
    EXPECT_EQ(std::string(reply.payload->begin(), reply.payload->end()), c.want);
    EXPECT_FALSE(reply.headers.has_value());
    EXPECT_EQ(reply.ttl, request.ttl);
  }
}

}  // namespace
}  // namespace kyr::test

namespace kyr::core::mesh_routing {
namespace {

// The coordinator database's modules come back with the state they were stored in (a
// quarantined module is not brought back as running) and their settings as JSON texts.
TEST_F(LocalMeshClusterTest, RestoresEachInstanceInItsStoredState) {
  auto config = config_of(2, free_ports(2));
  fs::create_directories(config.data_dir);
  {
    auto storage = run(mesh::SqliteStorage::open_mesh_db(runtime_.blocking_pool(), config.data_dir / "coordinator.db",
                                                         config.master_key));
    ASSERT_TRUE(storage) << storage.error().to_string();
    ModuleMetadata running;
    running.name = "alpha";
    running.version = "1.2.0";
    running.config.settings = {{"b", "2"}, {"a", "1"}};
    ModuleMetadata quarantined;
    quarantined.name = "beta";
    quarantined.version = "0.1.0";
    const ModuleId alpha{"alpha", "1.2.0", "default"};
    const ModuleId beta{"beta", "0.1.0", "default"};
    ASSERT_TRUE(run((*storage)->register_module(alpha, "node-0", running, mesh::UnixSeconds{100})));
    ASSERT_TRUE(run((*storage)->register_module(beta, "node-1", quarantined, mesh::UnixSeconds{100})));
    ASSERT_TRUE(run((*storage)->update_module_state(alpha, mesh::RegistryModuleState::Running, mesh::UnixSeconds{101})));
    ASSERT_TRUE(run((*storage)->update_module_state(beta, mesh::RegistryModuleState::Quarantined, mesh::UnixSeconds{101})));
    ASSERT_TRUE(run((*storage)->close_mesh_db()));
  }
  log::ScopedLogCapture capture;
  auto [cluster, error] = create(config, options());
  ASSERT_TRUE(cluster) << error;
  const auto table = cluster->module_instances();
  ASSERT_EQ(table.size(), 2u);
  const auto& a = table.at(ModuleId{"alpha", "1.2.0", "default"});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].state, InstanceState::Running);
  EXPECT_EQ(a[0].node_id, "node-0");
  EXPECT_EQ(a[0].version, "1.2.0");
  EXPECT_EQ(a[0].config.dump(), R"({"a":"1","b":"2"})");
  const auto& b = table.at(ModuleId{"beta", "0.1.0", "default"});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].state, InstanceState::Quarantined);
  EXPECT_EQ(b[0].config.dump(), "{}");
  EXPECT_TRUE(capture.sink().find("Successfully loaded 2 module instances from storage"));
  EXPECT_TRUE(capture.sink().find("RuntimeMesh: All modules completed on_ready() successfully"));
}

}  // namespace
}  // namespace kyr::core::mesh_routing

namespace kyr::core::mesh_routing {
namespace {

// A node of a three-node cluster stops: the monitor declares it failed once, and however
// many times the reporting loop sees it failed afterwards, one failover runs; it is marked
// failed in the registry and its modules are placed on live nodes.
TEST_F(LocalMeshClusterTest, AStoppedNodeGetsOneFailoverAndItsPlacementsMove) {
  auto config = config_of(3, free_ports(3));
  config.adaptive_timeouts = true;  // 161 ms checks, 1078 ms failure timeout
  auto [cluster, error] = create(config, options());
  ASSERT_TRUE(cluster) << error;
  auto registry = std::dynamic_pointer_cast<registry::DistributedRegistry>(cluster->first_real_node()->registry());
  ASSERT_TRUE(registry);
  const auto placed_on = [&](const ModuleId& id) {
    std::vector<std::string> nodes;
    for (const auto& p : registry->state().placements.get(id).value_or(std::vector<mesh::registry::ModulePlacement>{})) {
      nodes.push_back(p.node_id);
    }
    return nodes;
  };
  // Modules that run on node-2, each with a bundle another node could fetch.
  auto registry_two = std::dynamic_pointer_cast<registry::DistributedRegistry>(cluster->real_nodes().back()->registry());
  ASSERT_TRUE(registry_two);
  std::vector<ModuleId> on_two;
  for (int i = 0; i < 3; ++i) {
    const ModuleId id{fmt::format("svc{}", i), "1.0.0", "default"};
    registry::ModuleMetadata metadata;
    metadata.name = id.name;
    metadata.version = id.version;
    metadata.replication_factor = 1;
    metadata.bundle_checksum = std::string(64, 'a');
    metadata.bundle_size = 1;
    ASSERT_TRUE(run(registry_two->register_module_on("node-2", id, registry::ModuleCapabilities{}, metadata)));
    ASSERT_TRUE(test::eventually([&] { return placed_on(id) == std::vector<std::string>{"node-2"}; }))
        << id.to_string();
    on_two.push_back(id);
  }

  log::ScopedLogCapture capture;
  auto stopped = cluster->real_nodes().back();
  ASSERT_EQ(stopped->id(), "node-2");
  ASSERT_TRUE(run(mesh::shutdown_mesh_node(stopped)));

  ASSERT_TRUE(test::eventually([&] { return cluster->metrics()->snapshot().failover.successful_failovers >= 1; }, 30s));
  // Many reporting ticks later no further failover has run. (One that failed before, e.g.
  // on a refused submission, is retried by the next report: that is allowed.)
  const auto first = cluster->metrics()->snapshot().failover;
  std::this_thread::sleep_for(500ms);
  const auto failover = cluster->metrics()->snapshot().failover;
  if (failover.successful_failovers != 1 || failover.total_failovers != first.total_failovers) {
    for (const auto& e : capture.sink().events()) std::cerr << "LOG " << e.message << "\n";
  }
  EXPECT_EQ(failover.successful_failovers, 1u);
  EXPECT_EQ(failover.total_failovers, first.total_failovers);
  EXPECT_EQ(failover.failed_nodes_count, 1u);
  EXPECT_EQ(capture.sink().count("Node node-2 detected as FAILED after 3 consecutive failures"), 1u);
  EXPECT_EQ(cluster->cluster_manager()->nodes_snapshot().at("node-2").state, mesh::kNodeFailed);
  EXPECT_EQ(cluster->cluster_manager()->nodes_snapshot().at("node-1").state, mesh::kNodeActive);
  EXPECT_TRUE(cluster->failover_ledger()->holds("node-2"));
  // The registry listed node-2 active, so it was marked failed there.
  EXPECT_TRUE(test::eventually([&] { return !registry->state().active_nodes.contains("node-2"); }));
  EXPECT_TRUE(registry->state().active_nodes.contains("node-1"));
  // Each module of node-2 moved to a live node.
  for (const auto& id : on_two) {
    SCOPED_TRACE(id.to_string());
    EXPECT_TRUE(test::eventually([&] {
      const auto nodes = placed_on(id);
      return nodes.size() == 1 && (nodes[0] == "node-0" || nodes[0] == "node-1");
    }));
  }
}

// A request for a module (the bus's "module:{id}" key, which no service lists) goes to
// the node the registry places the module on, and the cluster's metrics count it.
boost::asio::awaitable<std::expected<mesh::ServiceResult, std::string>> answer_as(std::string node) {
  co_return mesh::ServiceResult{mesh::ServiceResult::Reply{mesh::ServiceMessage{"from", {node.begin(), node.end()}}}};
}

TEST_F(LocalMeshClusterTest, AModulesOwnKeyReachesTheNodeItIsPlacedOn) {
  auto o = options();
  o.node_router_factory = mesh_router_factory();
  auto [cluster, error] = create(config_of(3, free_ports(3)), std::move(o));
  ASSERT_TRUE(cluster) << error;
  const auto nodes = cluster->real_nodes();
  auto registry_zero = std::dynamic_pointer_cast<registry::DistributedRegistry>(nodes.front()->registry());
  auto registry_two = std::dynamic_pointer_cast<registry::DistributedRegistry>(nodes.back()->registry());
  ASSERT_TRUE(registry_zero && registry_two);
  const ModuleId id{"ledger", "1.0.0", "default"};
  registry::ModuleMetadata metadata;
  metadata.name = id.name;
  metadata.version = id.version;
  metadata.replication_factor = 1;
  ASSERT_TRUE(run(registry_two->register_module(id, registry::ModuleCapabilities{}, metadata)));
  ASSERT_TRUE(test::eventually([&] {
    const auto placed = registry_zero->state().placements.get(id);
    return placed && placed->size() == 1 && placed->front().node_id == "node-2";
  }));
  const std::string key = "module:" + id.to_string();
  for (const auto& node : nodes) {
    const auto name = node->id();
    node->capnp_transport()->register_handler(
        key, std::make_shared<const mesh::MessageHandler>(
                 [name](mesh::ServiceRequest, std::string) { return answer_as(name); }));
  }
  auto router = std::dynamic_pointer_cast<MeshRouter>(nodes.front()->router());
  ASSERT_TRUE(router);
  message_bus::BusMessage message;
  message.topic = "balance";
  auto reply = run(router->route_message(key, message, std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(reply) << reply.error().to_string();
  const auto& answer = std::get<message_bus::Response::Message>(reply->value).message;
  ASSERT_TRUE(answer.payload);
  EXPECT_EQ(std::string(answer.payload->begin(), answer.payload->end()), "node-2");
  const auto routing = cluster->metrics()->snapshot().routing;
  EXPECT_EQ(routing.remote_requests, 1u);
  EXPECT_EQ(routing.failed_requests, 0u);
}

}  // namespace
}  // namespace kyr::core::mesh_routing
