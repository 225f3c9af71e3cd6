/*
 * Pins down how a textual node id becomes a 64-bit Raft id and when that id may join a cluster.
 * The text must first be a valid DNS label, its digest then gives the number, and admission
 * refuses zero or a number another node holds. The tests follow these steps in order, ending with
 * admit_node_id, which does them all against a map of known ids.
 */
#include "core/mesh/cluster/node_id.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

namespace kyr::core::mesh::node_id_test {

// First 16 hex digits of `printf %s ID | b3sum`.
TEST(NodeId, RaftIdIsTheDigestsFirstEightBytesBigEndian) {
  // The first digest byte is the most significant one: the digest of "alpha" begins 64 4a 9b,
  // giving 0x644a9b and so on.
  const std::pair<std::string, std::uint64_t> vectors[] = {
      {"node-0", 0x7b4cef95e42178fcULL},
      {"node-1", 0xe2bd61640f2008e1ULL},
      {"alpha", 0x644a9bc57c6063e2ULL},
      {"a", 0x17762fddd969a453ULL},
  };
  for (const auto& [id, raft] : vectors) EXPECT_EQ(raft_node_id_of(id), raft) << id;
}

TEST(NodeId, ANodeIdIsOneLowerCaseDnsLabel) {
  // The explicit length 5 keeps the NUL inside the last string; without it the text would end at
  // "no", a valid label. The "n\xc3\xb6" literal is split because the hex escape would otherwise
  // swallow the following "de".
  const std::pair<std::string, bool> cases[] = {
      {"node-1", true},
      {"a", true},
      {"0-z", true},
      {std::string(63, 'x'), true},
      {"", false},
      {std::string(64, 'x'), false},
      {"-", false},
      {"-node", false},
      {"node-", false},
      {"Node-1", false},  // certificate names ignore case, Raft ids do not
      {"node_1", false},
      {"node.1", false},  // would reach into the next label of the certificate name
      {"node 1", false},
      {"n\xc3\xb6" "de", false},
      {std::string("no\0de", 5), false},
  };
  for (const auto& [id, valid] : cases) {
    // Both functions have to agree on each id, so neither can be loosened alone.
    EXPECT_EQ(is_node_id(id), valid) << id;
    EXPECT_EQ(check_node_id(id).has_value(), valid) << id;
  }
  const auto refused = check_node_id("Node_1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Configuration error: Node ID 'Node_1' is not a DNS label (1-63 lower-case letters, digits and hyphens)");
}

TEST(NodeId, ARaftIdIsAdmittedOnceAndNeverZero) {
  const std::string holder = "node-0";
  const std::string self = "node-1";
  struct Case {
    std::string name;
    std::string node_id;
    std::uint64_t raft_id;
    // Null means that nobody holds the Raft id yet. A holder equal to node_id is no conflict, so
    // admitting a node again succeeds.
    const std::string* holder;
    std::string error;  // empty: admitted
  };
  const Case cases[] = {
      {"free", "node-1", 7, nullptr, ""},
      {"already its own", "node-1", 7, &self, ""},
      {"zero", "node-1", 0, nullptr, "Configuration error: Node ID 'node-1' has the Raft id 0"},
      {"held by another node", "node-1", 7, &holder, "Configuration error: Node ID 'node-1' has the Raft id 7 of node node-0"},
      {"not a node id", "Node-1", 7, nullptr, "Configuration error: Node ID 'Node-1' is not a DNS label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto admitted = admit_raft_id(c.node_id, c.raft_id, c.holder);
    if (c.error.empty()) {
      ASSERT_TRUE(admitted);
      EXPECT_EQ(*admitted, c.raft_id);
    } else {
      ASSERT_FALSE(admitted);
      EXPECT_TRUE(admitted.error().to_string().starts_with(c.error)) << admitted.error().to_string();
    }
  }
  // Over the node's map, whichever map type holds it.
  std::map<std::uint64_t, std::string> node_id_map{{raft_node_id_of("node-1"), "node-0"}};
  // Filing node-0 under the Raft id of node-1 stages a digest collision, which would be
  // impractical to find with real ids.
  EXPECT_FALSE(admit_node_id("node-1", node_id_map));
  EXPECT_EQ(admit_node_id("node-2", node_id_map).value(), raft_node_id_of("node-2"));
  const std::unordered_map<std::uint64_t, std::string> own{{raft_node_id_of("node-1"), "node-1"}};
  EXPECT_EQ(admit_node_id("node-1", own).value(), raft_node_id_of("node-1"));
}

}  // namespace kyr::core::mesh::node_id_test
