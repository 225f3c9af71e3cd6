#pragma once
// A registry submission a follower hands to the leader over the registry write channel
// (kind 9), and the leader's answer. The channel carries text, so the proposal bytes
// (request id and command) travel as base64 after a fixed prefix that tells them apart
// from other write requests. The answer: success with "{prefix}{base64 of varint index
// and reply}" in the text, or failure with "{error kind}:{text}". Readers treat their
// input as hostile.
#include <string>
#include <string_view>

#include "core/common/result.hpp"
#include "core/mesh/raft/forwarded_proposal.hpp"
#include "core/mesh/registry/mesh_registry_error.hpp"
#include "core/mesh/transport/mesh_transport.hpp"

namespace kyr::core::mesh::registry {

inline constexpr std::string_view kForwardedSubmissionPrefix = "kyr-submit:";
inline constexpr std::string_view kSubmissionReplyPrefix = "kyr-submitted:";

[[nodiscard]] bool is_forwarded_submission(std::string_view payload);
ResultOf<std::string, std::string> encode_forwarded_submission(const ForwardedProposal& proposal);
ResultOf<ForwardedProposal, std::string> decode_forwarded_submission(std::string_view payload);

HandlerOutcome encode_submission_reply(const MeshResult<RaftProposal>& result);
// Errors: what did not read ("Invalid submission reply: ...").
ResultOf<MeshResult<RaftProposal>, std::string> decode_submission_reply(bool success, std::string_view text);

}  // namespace kyr::core::mesh::registry
