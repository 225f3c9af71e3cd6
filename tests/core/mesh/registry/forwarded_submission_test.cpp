// The forms a follower's proposal and the leader's answer take on the wire: round trips
// of every ending, and hostile bytes refused.
#include <gtest/gtest.h>

#include "core/formats/encoding.hpp"
#include "core/mesh/raft/forwarded_proposal.hpp"
#include "core/mesh/registry/forwarded_submission.hpp"

namespace kyr::core::testing {
namespace {

using mesh::CommandResponse;
using mesh::ForwardedProposal;
using mesh::RaftNodeError;
using mesh::RaftNodeResult;
using mesh::RaftProposal;
using mesh::registry::MeshRegistryError;
using mesh::registry::MeshResult;

// The id is filled with a non-zero byte because the decoder refuses an all-zero one. Every call
// builds an equal value, so tests can compare a decoded proposal with a fresh one.
ForwardedProposal proposal() {
  ForwardedProposal p;
  p.request_id.fill(7);
  p.command = KyrCommand{KyrCommand::KvPut{"m", "k", {1, 2, 3}, 9}};
  return p;
}

TEST(ForwardedProposalTest, RoundTripsAndRefusals) {
  auto bytes = mesh::encode_forwarded_proposal(proposal());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(mesh::decode_forwarded_proposal(*bytes).value(), proposal());

  // The encoder lets a zero id through, so the refusal tested here is the decoder's own and does
  // not rely on a well-behaved sender.
  auto no_id = proposal();
  no_id.request_id = {};
  EXPECT_EQ(mesh::decode_forwarded_proposal(mesh::encode_forwarded_proposal(no_id).value()).error(),
            "Forwarded proposal without a request id");
  // Bytes left over after a complete proposal are an error, not ignored.
  auto trailing = *bytes;
  trailing.push_back(0);
  EXPECT_FALSE(mesh::decode_forwarded_proposal(trailing));
  // Tries every proper prefix, from the empty one to one byte short. The full length is left out
  // because it decodes.
  for (std::size_t cut = 0; cut < bytes->size(); ++cut) {
    EXPECT_FALSE(mesh::decode_forwarded_proposal(std::span(*bytes).first(cut))) << cut;
  }
}

TEST(ForwardedProposalTest, OutcomesRoundTrip) {
  // A refusal by the state machine travels as a committed proposal with its index, like the second
  // entry, while the engine's own errors travel as the error side. The leader's number, 99 here,
  // has to survive as well.
  const std::vector<RaftNodeResult<RaftProposal>> outcomes = {
      RaftProposal{12, CommandResponse{CommandResponse::KvBatchResult{3}}},
      RaftProposal{1, CommandResponse{CommandResponse::Error{"Reserved module id: x"}}},
      fail(RaftNodeError(RaftNodeError::Kind::NotLeader, "n2", 99)),
      fail(RaftNodeError(RaftNodeError::Kind::Unauthorized, "intruder")),
      fail(RaftNodeError(RaftNodeError::Kind::Timeout)),
      fail(RaftNodeError(RaftNodeError::Kind::NotSent, "n1: Connection failed: Connection refused")),
  };
  for (const auto& o : outcomes) {
    // Unlike the proposal's encoder, this one hands back the bytes directly, with no result to
    // check first.
    auto bytes = mesh::encode_forwarded_outcome(o);
    EXPECT_EQ(mesh::decode_forwarded_outcome(bytes).value(), o);
  }
  // The decoder reports malformed input, empty input included, through its result and must not
  // turn it into an outcome.
  const std::vector<std::vector<std::uint8_t>> hostile = {{}, {0}, {200, 0, 0}, {3, 0, 5, 'a'}, {3, 0, 1, 'a', 'b'}};
  for (const auto& h : hostile) EXPECT_FALSE(mesh::decode_forwarded_outcome(h));
}

TEST(ForwardedSubmissionTest, TextFormsRoundTrip) {
  auto text = mesh::registry::encode_forwarded_submission(proposal());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("kyr-submit:"));
  EXPECT_EQ(mesh::registry::decode_forwarded_submission(*text).value(), proposal());
  // Covers a missing prefix, a prefix with nothing after it, and a prefix followed by text that
  // does not yield a proposal.
  for (const std::string bad : {"", "kyr-submit:", "kyr-submit:@@@@", "kyr-submit:AAAA", "register auth"}) {
    EXPECT_FALSE(mesh::registry::decode_forwarded_submission(bad)) << bad;
  }

  // Every error must come back with the same kind and text. The colon inside "Raft error: x:y"
  // checks that a message containing the separator is not cut short.
  const std::vector<MeshResult<RaftProposal>> results = {
      RaftProposal{4, CommandResponse{CommandResponse::Success{}}},
      std::unexpected(MeshRegistryError::not_leader()),
      std::unexpected(MeshRegistryError::consensus("Raft error: x:y")),
      std::unexpected(MeshRegistryError::configuration("Unauthorized: node n9 is not a member of the cluster")),
  };
  for (const auto& r : results) {
    auto reply = mesh::registry::encode_submission_reply(r);
    // Two results are nested here: the outer one says whether the reply could be read, the inner
    // one is how the submission ended. A reply without error text is passed on as an empty string.
    EXPECT_EQ(mesh::registry::decode_submission_reply(reply.success, reply.error.value_or("")).value(), r);
  }
  // A leader without the handler answers in its own words: a network error, as is.
  EXPECT_EQ(mesh::registry::decode_submission_reply(false, "No registry write handler available").value(),
            MeshResult<RaftProposal>(std::unexpected(MeshRegistryError::network("No registry write handler available"))));
  // A success flag is not enough without a readable payload. On the failure side, text that opens
  // with a number and a colon is not taken as a leader's own words, so these two are refused where
  // the plain sentence above became a network error.
  for (const auto& [success, text] : std::vector<std::pair<bool, std::string>>{
           {true, ""}, {true, "kyr-submitted:"}, {true, "kyr-submitted:AA=="}, {false, "3:Module x"}, {false, "250:x"}}) {
    EXPECT_FALSE(mesh::registry::decode_submission_reply(success, text)) << text;
  }
}

}  // namespace
}  // namespace kyr::core::testing
