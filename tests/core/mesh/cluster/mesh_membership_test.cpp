// add_node and remove_node on real nodes of this process: the engine's configuration,
// the peer updates that reach the other nodes over their transports, the join request
// over the wire, and the audit rows.
#include "core/mesh/cluster/mesh_membership.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/mesh/cluster/node_id.hpp"
#include "core/mesh/cluster/system_messages.hpp"
#include "support/mesh_node_cluster.hpp"

namespace kyr::core::testing {
namespace {

using mesh::raft_node_id_of;

class MeshMembershipTest : public MeshNodeCluster {
 protected:
  // a leads a cluster of a, b and c.
  void form_three() { form({"a", "b", "c"}); }
  std::vector<std::string> audit_rows(const std::string& on) {
    return query(on,
                 "SELECT operation, target_type, target_id, actor_fingerprint, actor_name, details_json "
                 "FROM audit_entries WHERE operation LIKE 'cluster.%' ORDER BY id");
  }
  static std::string peers_text(const std::vector<std::string>& peers) {
    std::string out;
    for (const auto& p : peers) out += (out.empty() ? "" : ",") + p;
    return out;
  }
  std::string join_answer(const std::string& from, const std::string& to, const std::string& claimed) {
    auto payload = mesh::encode_cluster_join_request({claimed, address_text(from, to)});
    auto answer = run(node(from)->capnp_transport()->send_mesh_message(to, mesh::cluster_join_message(from, *payload)));
    if (!answer) return "transport: " + answer.error().to_string();
    if (auto failed = mesh::system_message_failure(answer)) return *failed;
    const auto& response = std::get<mesh::ServiceResponse>(*answer);
    return std::get<mesh::ServiceResult::Reply>(response.result.value).message.topic;
  }
};

TEST_F(MeshMembershipTest, NodesJoinAreIntroducedAndLeaveWithoutFurtherAppends) {
  form_three();
  const auto voter = RAFT_VOTER;
  EXPECT_EQ(roles("a"), (std::map<std::uint64_t, int>{{raft_node_id_of("a"), voter},
                                                      {raft_node_id_of("b"), voter},
                                                      {raft_node_id_of("c"), voter}}));
  // Each node learnt the others: b from the update about c, c from those about a and b.
  EXPECT_EQ(peers_text(node("a")->peer_list()), "b,c");
  ASSERT_TRUE(kyr::test::eventually([&] { return peers_text(node("b")->peer_list()) == "a,c"; }))
      << peers_text(node("b")->peer_list());
  EXPECT_EQ(peers_text(node("c")->peer_list()), "a,b");
  EXPECT_EQ(node("c")->node_id_of(raft_node_id_of("b")), "b");

  // A fourth node asks to join over the wire: a follower sends it on, the leader admits.
  make("d");
  start_joining("d", "a");
  ASSERT_TRUE(run(node("d")->capnp_transport()->connect_peer("b", members_.at("b").listen)));
  EXPECT_EQ(join_answer("d", "b", "d"), "Not the leader - try another node");
  EXPECT_EQ(join_answer("d", "a", "e"), "Unauthorized __cluster_join from node d");
  EXPECT_EQ(roles("a").size(), 3u);
  EXPECT_EQ(join_answer("d", "a", "d"), "__cluster_join_response");
  EXPECT_EQ(roles("a").at(raft_node_id_of("d")), voter);
  ASSERT_TRUE(kyr::test::eventually([&] { return members_.at("d").started->has_value(); }));
  ASSERT_TRUE(**members_.at("d").started);
  EXPECT_EQ(peers_text(node("d")->peer_list()), "a,b,c");

  // Asking again changes nothing and writes no second row.
  ASSERT_TRUE(run(mesh::add_node(node("a"), "d", address_text("d", "a"), membership_timings_)));
  EXPECT_EQ(roles("a").size(), 4u);
  EXPECT_EQ(audit_rows("a"),
            (std::vector<std::string>{
                R"(cluster.node_join|node|b|NULL|a|{"address":")" + address_text("b", "a") + R"(","cluster_size":2,"new_node":"b"})",
                R"(cluster.node_join|node|c|NULL|a|{"address":")" + address_text("c", "a") + R"(","cluster_size":3,"new_node":"c"})",
                R"(cluster.node_join|node|d|NULL|a|{"address":")" + address_text("d", "a") + R"(","cluster_size":4,"new_node":"d"})",
            }));

  // Only the leader adds and removes.
  auto refused = run(mesh::remove_node(node("b"), "d"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Consensus error: Cannot remove node: this node is not the leader. Contact the leader to remove nodes.");
  refused = run(mesh::add_node(node("b"), "e", "127.0.0.1:1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Consensus error: Cannot add node: this node is not the leader. Contact the leader to add nodes.");

  ASSERT_TRUE(run(node("a")->kv_set("before", {1})));
  ASSERT_TRUE(kyr::test::eventually([&] { return metrics("d").last_applied >= metrics("a").last_applied; }));
  ASSERT_TRUE(run(mesh::remove_node(node("a"), "d")));
  // Out of the configuration, not kept on as a learner.
  EXPECT_FALSE(roles("a").contains(raft_node_id_of("d")));
  EXPECT_EQ(peers_text(node("a")->peer_list()), "b,c");
  const auto d_last = metrics("d").last_index;
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(run(node("a")->kv_set("after", {i})));
  const auto a_last = metrics("a").last_index;
  ASSERT_TRUE(kyr::test::eventually([&] { return metrics("b").last_applied >= a_last && metrics("c").last_applied >= a_last; }));
  // Heartbeats went to b and c many times over while d heard nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(metrics("d").last_index, d_last);
  EXPECT_LT(d_last, a_last);
  EXPECT_EQ(audit_rows("a").back(),
            R"(cluster.node_leave|node|d|NULL|a|{"remaining_cluster_size":3,"removed_by":"a","removed_node":"d"})");

  // A second removal finds nothing to do.
  ASSERT_TRUE(run(mesh::remove_node(node("a"), "d")));
  EXPECT_EQ(audit_rows("a").size(), 4u);
}

TEST_F(MeshMembershipTest, LeaderOnlyAndLastNodeErrors) {
  make("a");
  start_single("a");
  make("b");
  struct Case {
    std::string name;
    mesh::MeshResult<void> result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"remove the last node", run(mesh::remove_node(node("a"), "a")),
       "Configuration error: Cannot remove the last node from cluster. At least one node must remain."},
      {"no engine", run(mesh::add_node(node("b"), "c", "127.0.0.1:1")), "Configuration error: Raft node not initialized"},
      {"no engine, remove", run(mesh::remove_node(node("b"), "c")), "Configuration error: Raft node not initialized"},
      {"64-byte node id", run(mesh::add_node(node("a"), std::string(64, 'x'), "127.0.0.1:1")),
       "Configuration error: Node ID '" + std::string(64, 'x') +
           "' is not a DNS label (1-63 lower-case letters, digits and hyphens)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().to_string(), c.error) << c.name;
  }
  EXPECT_EQ(roles("a").size(), 1u);
}

// The new node's link is held back: its promotion cannot catch up, so the add stops
// with the node a standby, outside the peer list. Once the link heals, adding it again
// takes it on from there.
TEST_F(MeshMembershipTest, AnInterruptedAddIsTakenOnWhereItStopped) {
  make("a", 1000);
  make("b");
  start_single("a");
  auto& link = via_proxy("a", "b");
  link.partition(true);
  start_joining("b", "a");
  membership_timings_.add_learner_timeout = std::chrono::seconds(1);
  auto first = run(mesh::add_node(node("a"), "b", address_text("b", "a"), membership_timings_));
  ASSERT_FALSE(first);
  const auto text = first.error().to_string();
  EXPECT_TRUE(text == "Consensus error: change_membership (promote) timed out after 1s - cluster may be under heavy load" ||
              text.starts_with("Consensus error: Failed to change membership: "))
      << text;
  ASSERT_TRUE(roles("a").contains(raft_node_id_of("b")));
  EXPECT_NE(roles("a").at(raft_node_id_of("b")), RAFT_VOTER);
  EXPECT_TRUE(node("a")->peer_list().empty());
  EXPECT_TRUE(query("a", "SELECT id FROM audit_entries WHERE operation = 'cluster.node_join'").empty());

  link.partition(false);
  // The engine may still be catching b up for the first call; a call that times out
  // behind it is simply made again.
  ASSERT_TRUE(kyr::test::eventually(
      [&] { return run(mesh::add_node(node("a"), "b", address_text("b", "a"), membership_timings_)).has_value(); }));
  EXPECT_EQ(roles("a").at(raft_node_id_of("b")), RAFT_VOTER);
  EXPECT_EQ(node("a")->peer_list(), std::vector<std::string>{"b"});
  EXPECT_EQ(query("a", "SELECT count(*) FROM audit_entries WHERE operation = 'cluster.node_join'"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kyr::core::testing
