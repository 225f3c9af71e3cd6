#include <gtest/gtest.h>

#include "host/admin/methods_fixture.hpp"
#include "host/admin/command_actor.hpp"
#include "support/standin_mesh.hpp"

namespace kyr::host::admin_mesh_test {

using admin_methods_testing::AdminMethodsFixture;
using admin_methods_testing::json;

constexpr const char* kMeshMode = "Operation requires mesh mode - node is running in standalone mode";

class MeshMethodsTest : public AdminMethodsFixture {};

// SetUp leaves mesh_cluster unset, which is what makes the host standalone here. The table also
// pins the order of checks: nodeJoin without a string cluster_url gets its parameter error, while
// addNode with an empty request already stops at the mode.
TEST_F(MeshMethodsTest, AStandaloneHostAnswersEachMeshMethodAfterItsOwnEarlierChecks) {
  const json mesh_mode = {{"error", kMeshMode}, {"success", false}};
  // The three label methods word the refusal differently, so they need a reply of their own.
  const json labels_mode = {{"error", "Mesh not available (standalone mode)"}, {"success", false}};
  struct Case {
    const char* method;
    json request;
    json reply;
  };
  const Case cases[] = {
      {"nodeJoin", json::object(), {{"error", "Missing 'cluster_url' parameter"}, {"success", false}}},
      {"nodeJoin", {{"cluster_url", 7}}, {{"error", "Missing 'cluster_url' parameter"}, {"success", false}}},
      {"nodeJoin", {{"cluster_url", "10.0.0.1:7000"}}, mesh_mode},
      {"nodeLeave", json::object(), mesh_mode},
      {"clusterInfo", json::object(), mesh_mode},
      {"clusterHealth", json::object(), mesh_mode},
      {"clusterValidate", json::object(), mesh_mode},
      {"proposeCommand", json::object(), mesh_mode},
      {"queryTrustPolicies", {{"show_revoked", true}}, mesh_mode},
      {"getTrustPolicy", {{"key", "abc"}}, {{"error", kMeshMode}, {"found", false}}},
      {"getTrustPolicy", json::object(), {{"error", kMeshMode}, {"found", false}}},
      {"queryTrustAuditLog", json::object(), mesh_mode},
      {"addNode", json::object(), mesh_mode},
      {"removeNode", {{"node_id", "node-2"}}, mesh_mode},
      {"clusterMetrics", json::object(), mesh_mode},
      {"capabilityGrant", json::object(), mesh_mode},
      {"capabilityRevoke", json::object(), mesh_mode},
      {"capabilityClear", json::object(), mesh_mode},
      {"getNodeLabels", json::object(), labels_mode},
      {"setNodeLabels", {{"labels", 5}}, labels_mode},
      {"removeNodeLabels", json::object(), labels_mode},
      {"capabilityList", json::object(), mesh_mode},
  };
  // nodeJoin takes three rows and getTrustPolicy two, so the 22 rows come down to 19 names in the
  // set. Covering another method means adding a row and raising that count.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    // The whole object is compared, so an unexpected extra field fails the row as well.
    EXPECT_EQ(call(c.method, c.request), c.reply) << c.method << " " << c.request.dump();
    covered.insert(c.method);
  }
  EXPECT_EQ(covered.size(), 19U);
}

TEST_F(MeshMethodsTest, OnAMeshNodeTheChecksGoOnAsFarAsTheNodeReaches) {
  auto node = std::make_shared<kyr::test::StandInNode>("node-1");
  node->labels = {{"zone", "a"}};
  context_->mesh_cluster = std::make_shared<kyr::test::StandInCluster>(node);

  const auto join = call("nodeJoin", {{"cluster_url", "10.0.0.1:7000"}});
  EXPECT_EQ(join["error"],
            "nodeJoin is deprecated. To add this node to the cluster:\n"
            "1. Ensure this node is started with --mesh-join-cluster\n"
            "2. Contact the cluster leader at 10.0.0.1:7000\n"
            "3. From the leader, call addNode RPC with node_id and address\n"
            "4. The leader will add this node as a learner and promote it to voter\n"
            "\n"
            "Example: kyrcli admin addNode --node-id node-2 --address 10.0.1.2:7000");

  struct Case {
    const char* method;
    json request;
    std::string error;
  };
  // Rows for one method climb through its checks: capabilityGrant first lacks module_name, then
  // capabilities, then has a string where an array belongs, then an empty array. The
  // capabilityClear row has the parameters it needs and stops at the Raft node instead.
  const Case cases[] = {
      {"addNode", json::object(), "Missing 'node_id' parameter"},
      {"addNode", {{"node_id", "n2"}}, "Missing 'address' parameter"},
      {"removeNode", {{"node_id", 2}}, "Missing 'node_id' parameter"},
      {"proposeCommand", json::object(), "Missing 'command' parameter"},
      {"proposeCommand", {{"command", nullptr}}, "Invalid command format: "},
      {"proposeCommand", {{"command", "KvPut"}}, "Invalid command format: "},
      {"capabilityGrant", json::object(), "Missing 'module_name' parameter"},
      {"capabilityGrant", {{"module_name", "m"}}, "Missing 'capabilities' parameter"},
      {"capabilityGrant", {{"module_name", "m"}, {"capabilities", "x"}}, "capabilities must be an array"},
      {"capabilityGrant", {{"module_name", "m"}, {"capabilities", json::array()}}, "capabilities array cannot be empty"},
      {"capabilityRevoke", {{"module_name", "m"}, {"capabilities", {"a", 1}}}, "capabilities array must contain strings"},
      {"capabilityClear", {{"module_name", "m"}}, "Raft node not initialized"},
      {"setNodeLabels", json::object(), "Missing 'labels' object in request"},
      {"setNodeLabels", {{"labels", {{"a", 1}}}}, "Invalid 'labels' format: expected object with string values"},
      {"removeNodeLabels", {{"keys", {"a", nullptr}}}, "Invalid 'keys' format: expected array of strings"},
      {"capabilityList", json::object(), "Missing 'module_name' parameter"},
      {"capabilityList", {{"module_name", "m@"}}, "Module 'm@' not found in registry"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.request);
    EXPECT_EQ(reply["success"], false) << c.method;
    // A prefix is enough, so that detail after "Invalid command format: " can vary.
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error)) << c.method << " -> " << reply.dump();
  }
  // This reply carries found instead of success, so it does not fit the loop above. The same empty
  // request got the mode error in the standalone test, which shows that the key is checked after
  // the mode.
  EXPECT_EQ(call("getTrustPolicy", json::object()), json::parse(R"({"error": "Missing 'key' parameter", "found": false})"));
  EXPECT_EQ(call("getNodeLabels"), json::parse(R"({"labels": {"zone": "a"}, "node_id": "node-1", "success": true})"));
  auto validate = call("clusterValidate");
  EXPECT_EQ(validate["errors"][0], "Raft node not initialized");
  EXPECT_EQ(validate["raft_logs_ok"], false);

  // A cluster without a node is a third state, distinct from having no cluster, and it has its own
  // error texts.
  context_->mesh_cluster = std::make_shared<kyr::test::StandInCluster>(nullptr);
  for (const char* method : {"clusterInfo", "clusterHealth", "clusterValidate", "queryTrustPolicies"}) {
    EXPECT_EQ(call(method)["error"], "Mesh cluster has no available nodes") << method;
  }
  EXPECT_EQ(call("getNodeLabels")["error"], "No mesh node available");
}

TEST(CommandActor, TheCallerIsStampedOnActorCommandsOnly) {
  const std::string key(64, 'c');
  const auto actor = admin::operator_actor(key);
  EXPECT_EQ(actor.fingerprint, key);
  // The name takes the first eight characters of the key, and a shorter key such as "abc" goes in
  // whole.
  EXPECT_EQ(actor.name, "operator:cccccccc");
  EXPECT_FALSE(actor.source_addr.has_value());
  EXPECT_EQ(admin::operator_actor("abc").name, "operator:abc");

  // The command arrives with an actor already filled in, so the test shows that stamping replaces
  // a claimed identity and leaves the other fields alone.
  core::KyrCommand grant{core::KyrCommand::GrantCapabilities{"m", std::nullopt, {"x"}, std::nullopt,
                                                             core::ActorContext{"someone", "else", "1.2.3.4"}}};
  auto stamped = admin::stamp_command_actor(grant, actor);
  const auto& g = std::get<core::KyrCommand::GrantCapabilities>(stamped.value);
  EXPECT_EQ(g.actor, actor);
  EXPECT_EQ(g.capabilities, std::vector<std::string>{"x"});

  core::KyrCommand put{core::KyrCommand::KvPut{}};
  // A command without an actor comes back equal to what went in.
  EXPECT_EQ(admin::stamp_command_actor(put, actor), put);

  json metrics = json::object();
  // The four counts are passed by position, in the order healthy, unhealthy, total, with modules.
  // They all differ, so two swapped fields would show.
  admin::write_node_section(metrics, {3, 1, 4, 2});
  EXPECT_EQ(metrics, json::parse(R"({"node": {"healthy_nodes": 3, "nodes_with_modules": 2, "total_nodes": 4,
      "unhealthy_nodes": 1}})"));
}

}  // namespace kyr::host::admin_mesh_test
