#pragma once
// A proposal a follower hands to the leader, and the leader's answer.
//
// The proposal is a command envelope whose term, leader and time are left zero (the
// leader stamps its own when it appends); its request id must be set, so that every
// attempt and forward of one submission applies once. The outcome is one byte (0: the
// proposal committed; otherwise 1 + the error kind), then for a commit varint index and
// the reply, for an error varint leader id and the detail text. Readers treat their input
// as hostile.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/mesh/raft/raft_handle.hpp"

namespace kyr::core::mesh {

inline constexpr std::string_view kRaftProposeService = "__raft_propose";

struct ForwardedProposal {
  RequestId request_id{};
  KyrCommand command;
  bool operator==(const ForwardedProposal&) const = default;
};

ResultOf<std::vector<std::uint8_t>, std::string> encode_forwarded_proposal(const ForwardedProposal& proposal);
// Errors: the envelope's text, or "Forwarded proposal without a request id".
ResultOf<ForwardedProposal, std::string> decode_forwarded_proposal(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_forwarded_outcome(const RaftNodeResult<RaftProposal>& outcome);
// Errors: what did not read ("Invalid forwarded outcome: ...").
ResultOf<RaftNodeResult<RaftProposal>, std::string> decode_forwarded_outcome(std::span<const std::uint8_t> bytes);

}  // namespace kyr::core::mesh
