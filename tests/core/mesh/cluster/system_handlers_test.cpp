// The system message handlers of a running cluster, called as the transport calls them:
// with the sender's node id as the handshake authenticated it. Every refusal leaves the
// node as it was.
#include "core/mesh/cluster/system_handlers.hpp"

#include <gtest/gtest.h>

#include "core/mesh/cluster/node_id.hpp"
#include "core/mesh/cluster/system_messages.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "mesh_node_fixture.hpp"

namespace kyr::core::mesh::node_test {
namespace {



class SystemHandlersTest : public MeshNodeFixture {
 protected:
  // a leads b and c.
  void SetUp() override {
    MeshNodeFixture::SetUp();
    ASSERT_EQ(start_cluster({"a", "b", "c"}), (std::vector<std::string>{"", "", ""}));
    ASSERT_TRUE(test::eventually([&] { return node("a")->raft()->metrics().state == RAFT_LEADER; }));
  }
  std::shared_ptr<MeshNode> node(const std::string& id) { return members_.at(id).node; }
  std::vector<std::string> query(const std::string& on, const std::string& sql) {
    return query_at(dir_.path() / ("mesh_" + on + ".db"), sql);
  }
  // A row of the nodes table for `node_id` in `on`'s database, as a registry write leaves it.
  void add_node_row(const std::string& on, const std::string& node_id) {
    auto db = sqlite::Database::open(dir_.path() / ("mesh_" + on + ".db"), raw_options());
    ASSERT_TRUE(db) << db.error().to_string();
    auto ran = db->execute_script("INSERT INTO nodes (node_id, address, state, last_seen) VALUES ('" + node_id +
                                  "', '127.0.0.1:1', 3, 0)");
    ASSERT_TRUE(ran) << ran.error().to_string();
  }
  // What the handler answered: its failure text, "ack", or the reply's topic.
  std::string call(const std::string& on, std::string_view message, const std::string& sender, const Bytes& payload) {
    auto handler = node(on)->capnp_transport()->message_handlers().get(std::string(message));
    if (!handler) return "no handler";
    ServiceRequest request{.service = std::string(message),
                                 .correlation_id = "test",
                                 .message = {.topic = std::string(message), .payload = payload}};
    auto outcome = run((**handler)(std::move(request), sender));
    if (!outcome) return outcome.error();
    if (auto* reply = std::get_if<ServiceResult::Reply>(&outcome->value)) return reply->message.topic;
    return std::holds_alternative<ServiceResult::None>(outcome->value) ? "ack" : "other";
  }
  static Bytes join(const std::string& id) { return *encode_cluster_join_request({id, "127.0.0.1:1"}); }
  static Bytes peer(const std::string& id, std::uint64_t raft_id, NodeLabelMap labels = {}) {
    return *encode_peer_update({raft_id, id, "127.0.0.1:1", std::move(labels)});
  }
  static Bytes labels(const std::string& id, NodeLabelMap labels) {
    return *encode_label_update({id, std::move(labels)});
  }
  std::string labels_row(const std::string& on, const std::string& id) {
    auto rows = query(on, "SELECT labels FROM nodes WHERE node_id = '" + id + "'");
    return rows.empty() ? "(none)" : rows.front();
  }
};

const std::string kLong(64, 'x');
const std::string kLongIdError =
    "Configuration error: Node ID '" + kLong + "' is not a DNS label (1-63 lower-case letters, digits and hyphens)";

TEST_F(SystemHandlersTest, RefusalsNameTheSenderAndChangeNothing) {
  for (const auto& on : {"b", "c"}) add_node_row(on, "a");
  const Bytes garbage(24, 0xee);
  struct Case {
    std::string on;
    std::string_view message;
    std::string sender;
    Bytes payload;
    std::string answer;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      // A CA-signed node posing as another, once per message.
      {"a", kClusterJoinMessage, "c", join("e"), "Unauthorized __cluster_join from node c"},
      {"b", kLabelUpdateMessage, "c", labels("a", {{"zone", "x"}}), "Unauthorized __label_update from node c"},
      {"b", kPeerUpdateMessage, "c", peer("e", raft_node_id_of("e")), "Unauthorized __peer_update from node c"},
      // Peer updates: from a node outside the cluster, or from the leader with a foreign Raft id.
      {"b", kPeerUpdateMessage, "e", peer("e", raft_node_id_of("e")), "Unauthorized __peer_update from node e"},
      {"b", kPeerUpdateMessage, "a", peer("e", raft_node_id_of("c")), "Unauthorized __peer_update from node a"},
      {"b", kPeerUpdateMessage, "a", peer("e", 0), "Unauthorized __peer_update from node a"},
      {"b", kPeerUpdateMessage, "a", peer(kLong, raft_node_id_of(kLong)), kLongIdError},
      // Joins: on a follower; an id that is no node id.
      {"b", kClusterJoinMessage, "e", join("e"), "Not the leader - try another node"},
      {"a", kClusterJoinMessage, kLong, join(kLong), "Failed to add node: " + kLongIdError},
      // Garbage payloads.
      {"a", kClusterJoinMessage, "e", garbage, "Invalid join request payload: ", true},
      {"b", kPeerUpdateMessage, "a", garbage, "Invalid peer update payload: ", true},
      {"b", kLabelUpdateMessage, "c", garbage, "Invalid label update payload: ", true},
      {"b", kLabelUpdateMessage, "c", {}, "Invalid label update payload: message is empty"},
  };
  for (const auto& c : cases) {
    const auto got = call(c.on, c.message, c.sender, c.payload);
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.answer)) << c.message << " from " << c.sender << ": " << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.message << " from " << c.sender;
    }
  }
  EXPECT_EQ(node("a")->raft()->metrics().configuration.size(), 3u);
  EXPECT_EQ(node("a")->peer_list(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(node("b")->peer_list(), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(node("b")->node_id_of(raft_node_id_of("e")));
  EXPECT_EQ(labels_row("b", "a"), "{}");
}

TEST_F(SystemHandlersTest, TheLeadersPeerUpdateAndANodesOwnLabelsAreTaken) {
  add_node_row("b", "e");
  add_node_row("b", "c");
  EXPECT_EQ(call("b", kPeerUpdateMessage, "a", peer("e", raft_node_id_of("e"), {{"zone", "x"}})), "ack");
  EXPECT_EQ(node("b")->peer_list(), (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(node("b")->node_id_of(raft_node_id_of("e")), "e");
  EXPECT_EQ(labels_row("b", "e"), R"({"zone":"x"})");
  // Again: the list keeps one entry.
  EXPECT_EQ(call("b", kPeerUpdateMessage, "a", peer("e", raft_node_id_of("e"))), "ack");
  EXPECT_EQ(node("b")->peer_list().size(), 3u);

  EXPECT_EQ(call("b", kLabelUpdateMessage, "c", labels("c", {{"tier", "gold"}})), "ack");
  EXPECT_EQ(labels_row("b", "c"), R"({"tier":"gold"})");
  // Nothing to store: acknowledged, the row left alone.
  EXPECT_EQ(call("b", kLabelUpdateMessage, "c", labels("c", {})), "ack");
  EXPECT_EQ(labels_row("b", "c"), R"({"tier":"gold"})");
}

// With a and c stopped, b knows no leader (and cannot become one): a voter of its
// configuration may then announce peers, a node outside it still may not.
TEST_F(SystemHandlersTest, WithoutAKnownLeaderAVoterMayAnnouncePeers) {
  add_node_row("b", "e");
  for (const auto& id : {"a", "c"}) ASSERT_TRUE(run(shutdown_mesh_node(node(id))));
  ASSERT_TRUE(test::eventually([&] { return node("b")->raft()->metrics().leader_id == 0; }));
  EXPECT_EQ(call("b", kPeerUpdateMessage, "e", peer("e", raft_node_id_of("e"))),
            "Unauthorized __peer_update from node e");
  EXPECT_FALSE(node("b")->node_id_of(raft_node_id_of("e")));
  EXPECT_EQ(call("b", kPeerUpdateMessage, "c", peer("e", raft_node_id_of("e"))), "ack");
  EXPECT_EQ(node("b")->node_id_of(raft_node_id_of("e")), "e");
}

TEST_F(SystemHandlersTest, TheBroadcastReachesEveryPeerPastAnUnreachableOne) {
  for (const auto& on : {"a", "b", "c"}) add_node_row(on, "a");
  node("a")->set_labels({{"region", "eu"}});
  node("a")->set_peers({"ghost", "b", "c"});
  run(broadcast_label_update(node("a")));
  for (const auto& on : {"a", "b", "c"}) EXPECT_EQ(labels_row(on, "a"), R"({"region":"eu"})") << on;
}

}  // namespace
}  // namespace kyr::core::mesh::node_test
