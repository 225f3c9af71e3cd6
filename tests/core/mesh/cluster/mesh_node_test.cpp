// The mesh node: its election window, queries, start failures, the single node and a
// cluster of three formed, written through and restarted on their databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "core/log/log_capture.hpp"
#include "core/mesh/cluster/engine_storage.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "mesh_node_fixture.hpp"
#include "support/test_ca.hpp"

namespace kyr::core::mesh::node_test {
namespace {

using test::eventually;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ElectionWindow, SpreadIsATenthOfTheBaseAndAtLeast200) {
  struct Case {
    std::uint64_t base;
    std::uint64_t raft_id;
    ElectionWindow want;
  };
  const Case cases[] = {
      {1000, 0, {1000, 1200}},        {1000, 199, {1199, 1399}},     {1000, 200, {1000, 1200}},
      {3000, 301, {3001, 3301}},      {2009, 5, {2014, 2214}},       {5000, 1'000'499, {5499, 5999}},
      {0, 7, {7, 207}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(election_window(c.base, c.raft_id), c.want) << c.base << " " << c.raft_id;
  }
}

TEST(EndpointText, Ipv6InBrackets) {
  EXPECT_EQ(endpoint_text(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 7000)), "127.0.0.1:7000");
  EXPECT_EQ(endpoint_text(tcp::endpoint(boost::asio::ip::make_address("::1"), 7000)), "[::1]:7000");
}

class MeshNodeTest : public MeshNodeFixture {};

// A node without an engine: the standalone one leads itself, one with peers knows none.
TEST_F(MeshNodeTest, QueriesWithoutEngine) {
  auto node = make_node("solo");
  EXPECT_TRUE(run(node->is_leader()));
  EXPECT_EQ(run(node->get_leader_id()), std::optional<std::string>("solo"));
  EXPECT_EQ(run(node->cluster_size()), 1u);
  EXPECT_FALSE(run(node->raft_metrics()).has_value());

  node->set_peers({"b", "c"});
  EXPECT_FALSE(run(node->is_leader()));
  EXPECT_EQ(run(node->get_leader_id()), std::nullopt);
  EXPECT_EQ(run(node->cluster_size()), 3u);

  EXPECT_EQ(node->registry_or_error().error().to_string(),
            "Configuration error: Registry not initialized for node solo. Use MeshCluster::create_cluster() to properly "
            "initialize the mesh.");
  auto missing = run(node->kv_get("never-written"));
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_FALSE(missing->has_value());
  // No registry: the capability callbacks have nowhere to go.
  EXPECT_FALSE(run(node->set_capability_invalidation_callback([](std::string) {})));
  // No router factory: success, no router.
  EXPECT_TRUE(run(node->init_router()));
  EXPECT_EQ(node->router(), nullptr);
}

TEST_F(MeshNodeTest, PeerListAddsOnceAndRemoves) {
  auto node = make_node("a");
  EXPECT_TRUE(node->add_peer("b"));
  EXPECT_FALSE(node->add_peer("b"));
  EXPECT_TRUE(node->add_peer("c"));
  EXPECT_EQ(node->peer_list(), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(node->remove_peer("b"));
  EXPECT_FALSE(node->remove_peer("b"));
  EXPECT_EQ(node->peer_list(), (std::vector<std::string>{"c"}));
}

// Each start failure with its exact text, and what the node keeps afterwards.
TEST_F(MeshNodeTest, StartFailures) {
  test::TestCa ca;
  const auto other = ca.node("someone-else");
  const auto good = ca.node("tls-node");
  tcp::acceptor taken(runtime_.executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  const auto taken_port = taken.local_endpoint().port();

  struct Case {
    std::string name;
    std::function<void(MeshNodeConfig&)> edit;
    std::vector<std::string> peers;
    std::map<std::string, tcp::endpoint> at;
    std::string want;
  };
  const tcp::endpoint far(boost::asio::ip::make_address("10.1.2.3"), 7000);
  const tcp::endpoint near(boost::asio::ip::make_address("127.0.0.1"), 7000);
  std::vector<Case> cases = {
      {"bad-id", [](MeshNodeConfig& c) { c.node_id = "Not_A_Label"; }, {}, {},
       "Configuration error: Node ID 'Not_A_Label' is not a DNS label (1-63 lower-case letters, digits and hyphens)"},
      {"plain-far-listen",
       [](MeshNodeConfig& c) { c.listen_addr = tcp::endpoint(boost::asio::ip::make_address("0.0.0.0"), 0); }, {}, {},
       "Configuration error: mesh TLS can be disabled only on loopback addresses"},
      {"plain-far-peer", [](MeshNodeConfig&) {}, {"p"}, {{"p", far}},
       "Configuration error: mesh TLS can be disabled only on loopback addresses"},
      {"peers-without-pem", [](MeshNodeConfig& c) { c.tls_enabled = true; }, {"p"}, {{"p", near}},
       "Configuration error: node peers-without-pem has peers but no ca_cert_pem, node_cert_pem and node_key_pem (make "
       "them with kyr mesh ca and kyr mesh cert)"},
      {"foreign-cert",
       [&](MeshNodeConfig& c) {
         c.tls_enabled = true;
         c.ca_cert_pem = other.ca_cert_pem;
         c.node_cert_pem = other.cert_pem;
         c.node_key_pem = other.key_pem;
       },
       {}, {},
       "Network error: Failed to create TLS config with shared CA: TLS error: certificate does not name node foreign-cert"},
      {"port-taken",
       [&](MeshNodeConfig& c) { c.listen_addr = tcp::endpoint(boost::asio::ip::address_v4::loopback(), taken_port); }, {},
       {}, "Network error: Failed to start transport on 127.0.0.1:" + std::to_string(taken_port) + ": "},
      {"peer-id-bad", [](MeshNodeConfig&) {}, {"UPPER"}, {},
       "Configuration error: Node ID 'UPPER' is not a DNS label (1-63 lower-case letters, digits and hyphens)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config_for(c.name);
    c.edit(config);
    auto node = make_node(c.name, config);
    auto started = run(start_mesh_node(node, c.peers, c.at, false));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string().substr(0, c.want.size()), c.want);
    EXPECT_FALSE(node->initialized());
    EXPECT_EQ(node->state(), MeshNodeState::Created);
    if (c.name == "port-taken") {
      EXPECT_NE(node->capnp_transport(), nullptr);  // kept, unstarted
    }
  }

  // The operator's material naming the node starts it with TLS.
  auto config = config_for("tls-node");
  config.tls_enabled = true;
  config.ca_cert_pem = good.ca_cert_pem;
  config.node_cert_pem = good.cert_pem;
  config.node_key_pem = good.key_pem;
  auto node = make_node("tls-node", config);
  auto started = run(start_mesh_node(node, {}, {}, false));
  EXPECT_TRUE(started) << started.error().to_string();
}

TEST_F(MeshNodeTest, RegistryFactoryFailureFailsTheStart) {
  MeshNodeParts parts;
  parts.registry_factory = [](std::shared_ptr<MeshNode>)
      -> boost::asio::awaitable<ResultOf<MeshNodeRegistry, std::string>> {
    co_return std::unexpected(std::string("no view"));
  };
  auto node = make_node("reg", std::nullopt, std::move(parts));
  auto started = run(start_mesh_node(node, {}, {}, false));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "Configuration error: Failed to create registry: no view");
  EXPECT_FALSE(node->initialized());
}

// Road A: a new single node leads, writes, shuts down in order and leads again on its
// database after a restart.
TEST_F(MeshNodeTest, SingleNodeLeadsAgainAfterRestart) {
  auto node = make_node("one");
  auto started = run(start_mesh_node(node, {}, {}, false));
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(node->initialized());
  EXPECT_EQ(node->state(), MeshNodeState::Started);
  EXPECT_TRUE(run(node->is_leader()));
  EXPECT_EQ(run(node->get_leader_id()), std::optional<std::string>("one"));
  ASSERT_TRUE(run(node->kv_set("config:session_secret", bytes_of("s3cret"))));
  EXPECT_EQ(run(node->kv_get("config:session_secret")).value(), bytes_of("s3cret"));
  // A second start changes nothing.
  auto engine = node->raft();
  EXPECT_TRUE(run(start_mesh_node(node, {}, {}, false)));
  EXPECT_EQ(node->raft(), engine);

  {
    log::ScopedLogCapture capture;
    ASSERT_TRUE(run(shutdown_mesh_node(node)));
    std::vector<std::string> lines;
    for (const auto& e : capture.sink().events()) {
      if (e.target == "kyr_core::mesh") lines.push_back(e.message);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Shutting down RuntimeMesh node one", "Stopping Raft node",
                                               "Raft node stopped cleanly", "Shutting down transport",
                                               "Checkpointing database", "Closing database connection",
                                               "RuntimeMesh node one shutdown complete"}));
  }
  EXPECT_EQ(node->state(), MeshNodeState::Failed);
  EXPECT_FALSE(node->initialized());
  // Refused once down.
  EXPECT_EQ(run(node->kv_set("k", bytes_of("v"))).error().to_string(),
            "Consensus error: Rejecting write operation: node is in minority partition (state=Failed)");
  // A second shutdown repeats the steps and still completes.
  EXPECT_TRUE(run(shutdown_mesh_node(node)));

  node = make_node("one");
  log::ScopedLogCapture capture;
  started = run(start_mesh_node(node, {}, {}, false));
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(capture.sink().find("Initialized single-node cluster for node one") == std::nullopt);
  EXPECT_TRUE(run(node->is_leader()));
  EXPECT_EQ(run(node->kv_get("config:session_secret")).value(), bytes_of("s3cret"));
}

// sys.metrics reads a node through collect_metrics: node_metrics over the node's own
// state, engine and database, where it read all zeros before.
TEST_F(MeshNodeTest, MetricsAreMeasuredOnTheNodeItself) {
  auto node = make_node("one");
  auto started = run(start_mesh_node(node, {}, {}, false));
  ASSERT_TRUE(started) << started.error().to_string();
  ASSERT_TRUE(eventually([&] { return run(node->is_leader()); }));
  ASSERT_TRUE(run(node->storage()->put_system_key(
      "module:m@2.0/i1", bytes_of(R"({"name":"m","version":"2.0","runtime_type":"Wasm","config":{"settings":{},"sections":{}}})"))));
  ASSERT_TRUE(run(node->kv_set("k", bytes_of("v"))));

  auto m = run(node->collect_metrics());
  EXPECT_EQ(m.nodes_total, 1u);
  EXPECT_EQ(m.healthy_nodes, 1u);
  EXPECT_EQ(m.leader_changes_total, 1u);
  EXPECT_EQ(m.modules_total, 1u);
  EXPECT_EQ(m.modules_running, 1u);
  EXPECT_GE(m.raft_log_entries, 2u);  // the bootstrap configuration and the write at least
  EXPECT_GT(m.storage_used_bytes, 0u);

  node->set_peers({"two", "three"});
  node->set_state(MeshNodeState::ShuttingDown);
  m = run(node->collect_metrics());
  EXPECT_EQ(m.nodes_total, 3u);
  EXPECT_EQ(m.healthy_nodes, 2u);  // the peers, not the node that is going
  node->set_peers({});
  node->set_state(MeshNodeState::Started);
}

// The engine's storage begun before the start (as a host begins it while the node and its
// transport are made) serves that start; one dropped unused, however far it got, leaves
// the database to the next node.
TEST_F(MeshNodeTest, AnEngineStorageBegunEarlyServesTheStartOrIsDroppedCleanly) {
  const auto db = dir_.path() / "mesh_early.db";
  for (int i = 0; i < 3; ++i) {
    auto storage = run(SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), db, key_of(7)));
    ASSERT_TRUE(storage) << storage.error().to_string();
    EngineStorageOpening dropped(runtime_.blocking_pool(), db, key_of(7));
  }
  MeshNodeParts parts;
  parts.engine_storage = std::make_shared<EngineStorageOpening>(runtime_.blocking_pool(), db, key_of(7));
  auto node = make_node("early", std::nullopt, std::move(parts));
  auto started = run(start_mesh_node(node, {}, {}, false));
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(run(node->is_leader()));
  ASSERT_TRUE(run(node->kv_set("k", bytes_of("v"))));
  ASSERT_TRUE(run(shutdown_mesh_node(node)));

  node = make_node("early");
  started = run(start_mesh_node(node, {}, {}, false));
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(run(node->kv_get("k")).value(), bytes_of("v"));
}

class MeshClusterTest : public MeshNodeFixture {
 protected:
  const std::vector<std::string> ids_{"alpha", "beta", "gamma"};

  void expect_one_leader_everywhere() {
    std::optional<std::string> leader;
    ASSERT_TRUE(eventually([&] {
      leader = leader_seen_by(ids_[0]);
      if (!leader) return false;
      for (const auto& id : ids_) {
        if (leader_seen_by(id) != leader) return false;
      }
      return true;
    })) << "views of the leader differ";
  }
};

// Road B + C: formation, one leader in every view, a write through a follower reaches
// every node; then all three restart on their databases and keep it.
TEST_F(MeshClusterTest, FormsWritesThroughFollowerAndRestarts) {
  auto results = start_cluster(ids_);
  ASSERT_EQ(results, (std::vector<std::string>{"", "", ""}));
  // Every node ends with all three as voters (the last promotion may still be on its way).
  for (const auto& id : ids_) {
    EXPECT_TRUE(eventually([&] {
      auto m = members_[id].node->engine_metrics();
      std::size_t voters = 0;
      for (const auto& s : m->configuration) voters += s.role == RAFT_VOTER ? 1 : 0;
      return voters == 3;
    })) << id;
    EXPECT_EQ(run(members_[id].node->cluster_size()), 3u);
  }
  expect_one_leader_everywhere();

  const auto leader = *leader_seen_by("alpha");
  const auto follower = leader == "beta" ? std::string("gamma") : std::string("beta");
  auto wrote = run(members_[follower].node->kv_set("k", bytes_of("through-a-follower")));
  ASSERT_TRUE(wrote) << wrote.error().to_string();
  for (const auto& id : ids_) {
    EXPECT_TRUE(eventually([&] {
      auto got = run(members_[id].node->kv_get("k"));
      return got && *got == std::optional(bytes_of("through-a-follower"));
    })) << id;
  }

  for (const auto& id : ids_) ASSERT_TRUE(run(shutdown_mesh_node(members_[id].node)));
  for (const auto& id : ids_) members_[id].node = make_node(id);
  // Road B rejoins without adding anyone; road C finds itself in the stored configuration
  // and sends no join request.
  log::ScopedLogCapture capture;
  results = start_cluster(ids_);
  ASSERT_EQ(results, (std::vector<std::string>{"", "", ""}));
  std::size_t rejoin = 0, joins = 0;
  for (const auto& e : capture.sink().events()) {
    if (e.message.starts_with("Bootstrap node alpha rejoining existing cluster")) ++rejoin;
    if (e.message.find("sending join requests") != std::string::npos) ++joins;
    EXPECT_FALSE(e.message.starts_with("Adding learner")) << e.message;
  }
  EXPECT_EQ(rejoin, 1u);
  EXPECT_EQ(joins, 0u);
  expect_one_leader_everywhere();
  for (const auto& id : ids_) {
    EXPECT_TRUE(eventually([&] {
      auto got = run(members_[id].node->kv_get("k"));
      return got && *got == std::optional(bytes_of("through-a-follower"));
    })) << id;
  }
}

// A node of a three-voter cluster restarted alone with no peers configured is up only
// once it knows a leader; with the others down it fails rather than reporting success.
// A node that knows no leader reports none, though it voted this term.
TEST_F(MeshClusterTest, RejoinWithoutLeaderFailsAndTheVoteIsNoLeader) {
  ASSERT_EQ(start_cluster(ids_), (std::vector<std::string>{"", "", ""}));
  expect_one_leader_everywhere();
  // Stop the first leader, let the other two elect one (votes are cast), stop that one.
  std::vector<std::string> alive = ids_;
  for (int round = 0; round < 2; ++round) {
    std::optional<std::string> leader;
    ASSERT_TRUE(eventually([&] {
      leader = leader_seen_by(alive[0]);
      return leader && std::find(alive.begin(), alive.end(), *leader) != alive.end() &&
             leader_seen_by(alive[1]) == leader;
    }));
    ASSERT_TRUE(run(shutdown_mesh_node(members_[*leader].node)));
    std::erase(alive, *leader);
  }
  const std::string survivor = alive[0];
  auto& node = members_[survivor].node;
  ASSERT_TRUE(eventually([&] { return node->engine_metrics()->leader_id == 0; }));
  EXPECT_NE(node->engine_metrics()->voted_for, 0u);  // the vote is there, and is not a leader
  EXPECT_EQ(run(node->get_leader_id()), std::nullopt);
  EXPECT_FALSE(run(node->is_leader()));

  ASSERT_TRUE(run(shutdown_mesh_node(node)));
  auto config = config_for(survivor);
  config.timings.rejoin_leader_wait = 600ms;
  node = make_node(survivor, config);
  auto started = run(start_mesh_node(node, {}, {}, false));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(),
            "Consensus error: Node " + survivor + " rejoined its cluster but knew no leader within 600ms");
  EXPECT_FALSE(node->initialized());
}

// A fourth node joins by road C alone: its join requests reach the leader's handler,
// which admits it; followers it asks first refuse, and it keeps asking.
TEST_F(MeshClusterTest, FourthNodeJoinsByItsRequests) {
  ASSERT_EQ(start_cluster(ids_), (std::vector<std::string>{"", "", ""}));
  expect_one_leader_everywhere();
  auto node = make_node("delta");
  auto [peers, at] = peers_of("delta", {"alpha", "beta", "gamma", "delta"});
  log::ScopedLogCapture capture;
  auto started = run(start_mesh_node(node, peers, at, false));
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_TRUE(capture.sink().find("Join request sent successfully to " + *leader_seen_by("alpha")).has_value());
  EXPECT_EQ(leader_seen_by("delta"), leader_seen_by("alpha"));
  ASSERT_TRUE(run(node->kv_set("from-delta", bytes_of("x"))));
  for (const auto& id : ids_) {
    EXPECT_TRUE(eventually([&] {
      auto got = run(members_[id].node->kv_get("from-delta"));
      return got && got->has_value();
    })) << id;
  }
}

// Road C with nobody admitting it fails after its wait instead of claiming success.
TEST_F(MeshClusterTest, NotAdmittedWithinTheWait) {
  auto config = config_for("lonely");
  config.timings.membership_wait = 700ms;
  auto node = make_node("lonely", config);
  auto [peers, at] = peers_of("lonely", {"lonely", "absent"});
  auto started = run(start_mesh_node(node, peers, at, false));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "Consensus error: Node lonely was not admitted to the cluster within 700ms");
  EXPECT_FALSE(node->initialized());
}

}  // namespace
}  // namespace kyr::core::mesh::node_test
