/*
 * Checks the byte and JSON forms in which Raft votes, log ids and memberships are stored, calling
 * the encoders and parsers directly on values. Encoder output is compared with exact bytes or
 * text, and some of it is fed back to the decoder, which must return an equal value. Tables of
 * malformed input then fix what each parser refuses. The last test covers node roles that the
 * stored text leaves out.
 */
#include "core/mesh/storage/raft_rows.hpp"

#include <gtest/gtest.h>

#include "support/mesh_storage_fixture.hpp"

namespace kyr::core::testing {
namespace {

// Term and node form the nested leader id and the index stands outside it, so log_id_at(3, 7, 10)
// is written with term 3, node_id 7 and index 10.
LogId log_id_at(std::uint64_t term, std::uint64_t node, std::uint64_t index) { return LogId{{term, node}, index}; }

TEST(RaftRowForms, VoteBytes) {
  // 300 is 0x012C: the marker 0xFB announces a two-byte number, low byte first, so 0x2C + 0x01 *
  // 256 gives 300. Node 1 and the flag follow as one byte each. The small term 5 in the next check
  // needs no marker.
  EXPECT_EQ(mesh::encode_vote(Vote{300, 1, true}), (std::vector<std::uint8_t>{0xFB, 0x2C, 0x01, 0x01, 0x01}));
  EXPECT_EQ(mesh::encode_vote(Vote{5, 2, false}), (std::vector<std::uint8_t>{0x05, 0x02, 0x00}));
  // Both numbers are too wide for 32 bits (the node is 2^32, the first such value), so a codec
  // that narrowed either one would fail the round trip.
  const Vote big{UINT64_MAX, 0x1'0000'0000ULL, true};
  auto back = mesh::decode_vote(mesh::encode_vote(big));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, big);
}

TEST(RaftRowForms, HostileVotesAreRefused) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {},                  // nothing
      {0x05},              // no node, no flag
      {0x05, 0x02},        // no flag
      {0xFE, 0x01, 0x00},  // marker 254
      {0xFF, 0x01, 0x00},  // marker 255
      {0xFB, 0x2C},        // a 2-byte term cut short
      {0x05, 0x02, 0x02},  // a flag that is no boolean
      {0x05, 0x02, 0x00, 0x00},  // bytes after the vote
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    EXPECT_FALSE(mesh::decode_vote(bytes));
  }
}

TEST(RaftRowForms, LogIdJson) {
  EXPECT_EQ(mesh::log_id_json(log_id_at(3, 7, 10)), R"({"leader_id":{"term":3,"node_id":7},"index":10})");
  EXPECT_EQ(mesh::log_id_json(std::nullopt), "null");
  struct Case {
    std::string text;
    bool ok;
    std::optional<LogId> id;
  };
  // Key order, white space and unknown keys do not matter, but repeated or absent keys and
  // trailing text are errors. 18446744073709551615 is the largest 64-bit value and must pass; one
  // more must fail, not wrap to 0.
  const std::vector<Case> cases = {
      {R"({"leader_id":{"term":3,"node_id":7},"index":10})", true, log_id_at(3, 7, 10)},
      {" { \"index\" : 10 , \"leader_id\" : { \"node_id\" : 7, \"term\" : 3 } , \"x\": [1] } ", true,
       log_id_at(3, 7, 10)},
      {"null", true, std::nullopt},
      {R"({"leader_id":{"term":18446744073709551615,"node_id":0},"index":0})", true, log_id_at(UINT64_MAX, 0, 0)},
      {R"({"leader_id":{"term":18446744073709551616,"node_id":0},"index":0})", false, std::nullopt},
      {R"({"leader_id":{"term":-1,"node_id":0},"index":0})", false, std::nullopt},
      {R"({"leader_id":{"term":1,"node_id":0},"index":0} x)", false, std::nullopt},
      {R"({"leader_id":{"term":1,"node_id":0},"index":0,"index":1})", false, std::nullopt},
      {R"({"leader_id":{"term":1,"node_id":0}})", false, std::nullopt},
      {"", false, std::nullopt},
      {"[", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = mesh::parse_optional_log_id(c.text);
    // Success is checked apart from the value, because the text null parses successfully to an
    // empty id while an empty string is an error.
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error());
    if (c.ok) {
      EXPECT_EQ(*parsed, c.id);
    }
  }
}

TEST(RaftRowForms, StoredMembershipJson) {
  mesh::StoredMembership stored;
  stored.log_id = log_id_at(2, 1, 9);
  // The ids are given out of order on purpose: the set {3, 1} is written as [1,3], and the nodes
  // come out as 2, 10, 11. That is numeric order; sorting the keys as text would put 10 before 2.
  // Node 2 names no role and is written as voter.
  stored.membership.configs = {{3, 1}, {2}};
  stored.membership.nodes = {{10, {"10.0.0.1:7000", NodeRole::Standby}}, {2, {"[::1]:7000"}}, {11, {"s", NodeRole::Spare}}};
  const std::string json = mesh::stored_membership_json(stored);
  EXPECT_EQ(json,
            R"({"log_id":{"leader_id":{"term":2,"node_id":1},"index":9},"membership":{"configs":[[1,3],[2]],)"
            R"("nodes":{"2":{"addr":"[::1]:7000","role":"voter"},"10":{"addr":"10.0.0.1:7000","role":"standby"},)"
            R"("11":{"addr":"s","role":"spare"}}}})");
  auto back = mesh::parse_stored_membership(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, stored);

  struct Case {
    std::string text;
    bool ok;
  };
  // The positional array form is accepted, and log_id may be left out of an object, but membership
  // may not. The keys "1" and "01" name the same node, so the pair is refused as a duplicate. A
  // role of null is an error, unlike a role that is absent.
  const std::vector<Case> cases = {
      {R"([null,{"configs":[],"nodes":{}}])", true},
      {R"({"membership":{"configs":[],"nodes":{}},"extra":1})", true},
      {R"({"log_id":null})", false},
      {R"({"log_id":null,"log_id":null,"membership":{"configs":[],"nodes":{}}})", false},
      {R"({"membership":{"configs":[],"nodes":{}},"membership":{"configs":[],"nodes":{}}})", false},
      {R"({"membership":{"configs":[],"nodes":{"x":{"addr":"a"}}}})", false},
      {R"({"membership":{"configs":[],"nodes":{"1":{"addr":"a"},"01":{"addr":"b"}}}})", false},
      {R"({"membership":{"configs":[[18446744073709551616]],"nodes":{}}})", false},
      {R"({"membership":{"configs":[],"nodes":{}}} [])", false},
      {R"({"membership":{"configs":[],"nodes":{"1":{"addr":"a","role":"leader"}}}})", false},
      {R"({"membership":{"configs":[],"nodes":{"1":{"addr":"a","role":null}}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = mesh::parse_stored_membership(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error());
  }
}

// Rows written before servers had a role: the voter sets of the same row tell it.
TEST(RaftRowForms, StoredMembershipWithoutRolesReadsThemFromTheVoterSets) {
  struct Case {
    std::string text;
    std::map<std::uint64_t, NodeRole> roles;
  };
  // A node found in any voter set is a voter, so node 3 in [[1],[1,3]] counts although only the
  // second set has it. In [[1,2]] node 3 is in no set and becomes standby. With no sets at all
  // there is nothing to be missing from, and node 7 reads as voter.
  const std::vector<Case> cases = {
      {R"({"log_id":null,"membership":{"configs":[[1,2]],"nodes":{"1":{"addr":"a"},"2":{"addr":"b"},"3":{"addr":"c"}}}})",
       {{1, NodeRole::Voter}, {2, NodeRole::Voter}, {3, NodeRole::Standby}}},
      {R"({"log_id":null,"membership":{"configs":[[1],[1,3]],"nodes":{"3":{"addr":"c"}}}})", {{3, NodeRole::Voter}}},
      {R"({"log_id":null,"membership":{"configs":[],"nodes":{"7":{"addr":"a"}}}})", {{7, NodeRole::Voter}}},
      // A stated role stands, whatever the voter sets say.
      {R"({"log_id":null,"membership":{"configs":[[1]],"nodes":{"1":{"addr":"a","role":"spare"}}}})",
       {{1, NodeRole::Spare}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = mesh::parse_stored_membership(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    std::map<std::uint64_t, NodeRole> roles;
    // Only ids with a node entry get a role: for [[1],[1,3]] with node 3 alone listed, the map
    // must hold 3 and not 1.
    for (const auto& [id, node] : parsed->membership.nodes) roles[id] = node.role;
    EXPECT_EQ(roles, c.roles);
  }
}

}  // namespace
}  // namespace kyr::core::testing
