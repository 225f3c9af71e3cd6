// add_node and remove_node on real nodes of this process: the engine's configuration,
// the peer updates that reach the other nodes over their transports, the join request
// over the wire, and the audit rows.
#include "core/mesh/cluster/mesh_membership.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/log/log_capture.hpp"
#include "core/mesh/cluster/node_id.hpp"
#include "core/mesh/cluster/system_messages.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "mesh_node_fixture.hpp"

namespace kyr::core::mesh::node_test {
namespace {

// Nodes of this file's tests, each reached through the proxy in front of its listener.
class MeshMembershipTest : public MeshNodeFixture {
 protected:
  std::shared_ptr<MeshNode> node(const std::string& id) { return members_.at(id).node; }
  RaftMetrics metrics(const std::string& id) { return node(id)->raft()->metrics(); }
  std::map<std::uint64_t, int> roles(const std::string& id) {
    std::map<std::uint64_t, int> out;
    for (const auto& s : metrics(id).configuration) out[s.id] = s.role;
    return out;
  }
  static std::string error_text(const MeshResult<void>& r) { return r ? "" : r.error().to_string(); }
  std::string at(const std::string& id) { return endpoint_text(member(id).proxy->endpoint()); }
  std::string listen_text(const std::string& id) { return endpoint_text(node(id)->config().listen_addr); }

  void start_single(const std::string& id, std::uint64_t change_membership_timeout_ms = 30000) {
    auto c = config_for(id);
    c.change_membership_timeout_ms = change_membership_timeout_ms;
    make_node(id, c);
    auto started = run(start_mesh_node(node(id), {}, {}, false));
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(test::eventually([&] { return metrics(id).state == RAFT_LEADER; }));
  }
  // A node waiting to be admitted by `seed`; `asks`: it sends join requests itself.
  std::future<MeshResult<void>> start_joining(const std::string& id, const std::string& seed, bool asks) {
    auto c = config_for(id);
    if (!asks) c.timings.first_join_after = std::chrono::hours(1);
    make_node(id, c);
    auto started = start_async(node(id), {seed}, {{seed, member(seed).proxy->endpoint()}}, false);
    // Its transport and engine exist once the start waits for admission.
    EXPECT_TRUE(test::eventually([&] { return node(id)->raft() != nullptr; }));
    return started;
  }
  std::vector<std::string> audit_rows(const std::string& on) {
    return query_at(dir_.path() / ("mesh_" + on + ".db"),
                    "SELECT operation, target_type, target_id, actor_fingerprint, actor_name, details_json "
                    "FROM audit_entries WHERE operation LIKE 'cluster.%' ORDER BY id");
  }
  static std::string peers_text(const std::vector<std::string>& peers) {
    std::string out;
    for (const auto& p : peers) out += (out.empty() ? "" : ",") + p;
    return out;
  }
  // What `to` answers a join request from `from` that claims the id `claimed`.
  std::string join_answer(const std::string& from, const std::string& to, const std::string& claimed) {
    auto payload = encode_cluster_join_request({claimed, listen_text(from)});
    auto answer = run(node(from)->capnp_transport()->send_mesh_message(to, cluster_join_message(from, *payload)));
    if (auto failed = system_message_failure(answer)) return *failed;
    const auto& response = std::get<ServiceResponse>(*answer);
    return std::get<ServiceResult::Reply>(response.result.value).message.topic;
  }
  static std::string join_row(const std::string& id, const std::string& address, int size) {
    return "cluster.node_join|node|" + id + "|NULL|a|{\"address\":\"" + address + "\",\"cluster_size\":" +
           std::to_string(size) + ",\"new_node\":\"" + id + "\"}";
  }
};

TEST_F(MeshMembershipTest, NodesJoinAreIntroducedAndLeaveWithoutFurtherAppends) {
  // b and c ask to join by themselves; the leader's handler admits them.
  start_single("a");
  auto b = start_joining("b", "a", true);
  ASSERT_EQ(error_text(b.get()), "");
  auto c = start_joining("c", "a", true);
  ASSERT_EQ(error_text(c.get()), "");
  const auto voter = RAFT_VOTER;
  EXPECT_EQ(roles("a"), (std::map<std::uint64_t, int>{{raft_node_id_of("a"), voter},
                                                      {raft_node_id_of("b"), voter},
                                                      {raft_node_id_of("c"), voter}}));
  // Each node learnt the others: b from the update about c, c from those about a and b.
  EXPECT_EQ(peers_text(node("a")->peer_list()), "b,c");
  ASSERT_TRUE(test::eventually([&] { return peers_text(node("b")->peer_list()) == "a,c"; }))
      << peers_text(node("b")->peer_list());
  EXPECT_EQ(peers_text(node("c")->peer_list()), "a,b");
  EXPECT_EQ(node("c")->node_id_of(raft_node_id_of("b")), "b");

  // A fourth node asks over the wire: a follower sends it on, a posing request is
  // refused, the leader admits it.
  auto d = start_joining("d", "a", false);
  ASSERT_TRUE(run(node("d")->capnp_transport()->connect_peer("b", member("b").proxy->endpoint())));
  EXPECT_EQ(join_answer("d", "b", "d"), "Not the leader - try another node");
  EXPECT_EQ(join_answer("d", "a", "e"), "Unauthorized __cluster_join from node d");
  EXPECT_EQ(roles("a").size(), 3u);
  EXPECT_EQ(join_answer("d", "a", "d"), "__cluster_join_response");
  EXPECT_EQ(roles("a").at(raft_node_id_of("d")), voter);
  ASSERT_EQ(error_text(d.get()), "");
  EXPECT_EQ(peers_text(node("d")->peer_list()), "a,b,c");

  // Asking again changes nothing and writes no second row.
  ASSERT_TRUE(run(add_node(node("a"), "d", listen_text("d"))));
  EXPECT_EQ(roles("a").size(), 4u);
  EXPECT_EQ(audit_rows("a"), (std::vector<std::string>{join_row("b", listen_text("b"), 2),
                                                       join_row("c", listen_text("c"), 3),
                                                       join_row("d", listen_text("d"), 4)}));

  // Only the leader adds and removes.
  auto refused = run(remove_node(node("b"), "d"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Consensus error: Cannot remove node: this node is not the leader. Contact the leader to remove nodes.");
  refused = run(add_node(node("b"), "e", "127.0.0.1:1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Consensus error: Cannot add node: this node is not the leader. Contact the leader to add nodes.");

  ASSERT_TRUE(run(node("a")->kv_set("before", {1})));
  ASSERT_TRUE(test::eventually([&] { return metrics("d").last_applied >= metrics("a").last_applied; }));
  ASSERT_TRUE(run(remove_node(node("a"), "d")));
  // Out of the configuration, not kept on as a learner.
  EXPECT_FALSE(roles("a").contains(raft_node_id_of("d")));
  EXPECT_EQ(peers_text(node("a")->peer_list()), "b,c");
  const auto d_last = metrics("d").last_index;
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(run(node("a")->kv_set("after", {i})));
  const auto a_last = metrics("a").last_index;
  ASSERT_TRUE(test::eventually([&] { return metrics("b").last_applied >= a_last && metrics("c").last_applied >= a_last; }));
  // Heartbeats went to b and c many times over while d heard nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(metrics("d").last_index, d_last);
  EXPECT_LT(d_last, a_last);
  EXPECT_EQ(audit_rows("a").back(),
            R"(cluster.node_leave|node|d|NULL|a|{"remaining_cluster_size":3,"removed_by":"a","removed_node":"d"})");

  // A second removal finds nothing to do.
  ASSERT_TRUE(run(remove_node(node("a"), "d")));
  EXPECT_EQ(audit_rows("a").size(), 4u);
}

TEST_F(MeshMembershipTest, LeaderOnlyAndLastNodeErrors) {
  start_single("a");
  make_node("b");
  struct Case {
    std::string name;
    MeshResult<void> result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"remove the last node", run(remove_node(node("a"), "a")),
       "Configuration error: Cannot remove the last node from cluster. At least one node must remain."},
      {"no engine", run(add_node(node("b"), "c", "127.0.0.1:1")), "Configuration error: Raft node not initialized"},
      {"no engine, remove", run(remove_node(node("b"), "c")), "Configuration error: Raft node not initialized"},
      {"64-byte node id", run(add_node(node("a"), std::string(64, 'x'), "127.0.0.1:1")),
       "Configuration error: Node ID '" + std::string(64, 'x') +
           "' is not a DNS label (1-63 lower-case letters, digits and hyphens)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().to_string(), c.error) << c.name;
  }
  EXPECT_EQ(roles("a").size(), 1u);
}

// The new node's listener is held back: its promotion cannot catch up, so the add stops
// and takes the standby it left out of the configuration again (else the leader would
// replicate to it for ever). A standby left there otherwise (the engine's own add cut
// short) is found by a removal, which reads the configuration before the peer list.
// Once the link heals, the add goes through.
TEST_F(MeshMembershipTest, AnInterruptedAddLeavesNoLearnerBehind) {
  start_single("a", 1000);
  auto b = start_joining("b", "a", false);
  member("b").proxy->partition(true);
  const MembershipTimings timings{.add_learner_timeout = std::chrono::seconds(1),
                                  .notify_retry_pause = std::chrono::milliseconds(50)};
  auto first = run(add_node(node("a"), "b", at("b"), timings));
  ASSERT_FALSE(first);
  const auto text = first.error().to_string();
  EXPECT_TRUE(text == "Consensus error: change_membership (promote) timed out after 1s - cluster may be under heavy load" ||
              text.starts_with("Consensus error: Failed to change membership: "))
      << text;
  EXPECT_TRUE(test::eventually([&] { return !roles("a").contains(raft_node_id_of("b")); })) << "a learner was left";
  EXPECT_TRUE(node("a")->peer_list().empty());
  EXPECT_TRUE(audit_rows("a").empty());

  auto engine = node("a")->raft();
  (void)run(engine->add_voter(raft_node_id_of("b"), "b"));
  ASSERT_TRUE(test::eventually([&] { return roles("a").contains(raft_node_id_of("b")); }));
  ASSERT_NE(roles("a").at(raft_node_id_of("b")), RAFT_VOTER);
  ASSERT_TRUE(run(remove_node(node("a"), "b")));
  EXPECT_FALSE(roles("a").contains(raft_node_id_of("b"))) << "the removal found nothing to remove";
  EXPECT_EQ(audit_rows("a").size(), 1u);

  member("b").proxy->partition(false);
  ASSERT_TRUE(test::eventually([&] { return run(add_node(node("a"), "b", at("b"), timings)).has_value(); }));
  EXPECT_EQ(roles("a").at(raft_node_id_of("b")), RAFT_VOTER);
  EXPECT_EQ(node("a")->peer_list(), std::vector<std::string>{"b"});
  EXPECT_EQ(audit_rows("a").size(), 2u);
  EXPECT_EQ(error_text(b.get()), "");
}

// A peer that cannot be told about the new node costs three attempts and a CRITICAL
// line, not the join; a peer without a known address is not announced to the new node.
TEST_F(MeshMembershipTest, AnUnreachablePeerDoesNotFailTheJoin) {
  start_single("a");
  node("a")->set_peers({"ghost"});
  auto b = start_joining("b", "a", false);
  log::ScopedLogCapture capture;
  const MembershipTimings timings{.add_learner_timeout = std::chrono::seconds(15),
                                  .notify_retry_pause = std::chrono::milliseconds(20)};
  ASSERT_TRUE(run(add_node(node("a"), "b", at("b"), timings)));
  ASSERT_EQ(error_text(b.get()), "");
  std::size_t attempts = 0;
  for (const auto& e : capture.sink().events()) {
    if (e.message.starts_with("Failed to notify peer ghost about new node b (attempt ")) ++attempts;
  }
  EXPECT_EQ(attempts, 3u);
  EXPECT_EQ(capture.sink().count("CRITICAL: Could not notify peer ghost about new node b after 3 attempts. Peer may "
                                 "fail with 'Peer not found' errors for b."),
            1u);
  EXPECT_EQ(capture.sink().count("Notified new node b about existing peer a (u64=" +
                                 std::to_string(raft_node_id_of("a")) + ")"),
            1u);
  EXPECT_EQ(peers_text(node("b")->peer_list()), "a");
  EXPECT_EQ(audit_rows("a"), std::vector<std::string>{join_row("b", at("b"), 3)});
}

}  // namespace
}  // namespace kyr::core::mesh::node_test
