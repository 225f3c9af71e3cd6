/*
 * Carries a proposal from a follower to the leader and the result back, as bytes. The proposal
 * borrows the command envelope's form; its decoder drops term, leader and time and keeps just the
 * request id and command. An outcome starts with a tag that selects one of two layouts, a commit
 * or an error.
 */
#include "core/mesh/raft/forwarded_proposal.hpp"

#include <fmt/format.h>

#include "core/types/binary_codec.hpp"

namespace kyr::core::mesh {

namespace {
// NotSent has to stay the last kind: the decoder refuses a tag above it, so a kind added after it
// would not read.
constexpr std::uint8_t kLastErrorKind = static_cast<std::uint8_t>(RaftNodeError::Kind::NotSent);
}  // namespace

ResultOf<std::vector<std::uint8_t>, std::string> encode_forwarded_proposal(const ForwardedProposal& proposal) {
  CommandEnvelope envelope;
  envelope.request_id = proposal.request_id;
  envelope.command = proposal.command;
  auto bytes = encode_command_envelope(envelope);
  if (!bytes) return fail(bytes.error().to_string());
  return std::move(*bytes);
}

ResultOf<ForwardedProposal, std::string> decode_forwarded_proposal(std::span<const std::uint8_t> bytes) {
  auto envelope = decode_command_envelope(bytes);
  if (!envelope) return fail(envelope.error().to_string());
  if (!envelope->has_request_id()) return fail(std::string("Forwarded proposal without a request id"));
  return ForwardedProposal{envelope->request_id, std::move(envelope->command)};
}

std::vector<std::uint8_t> encode_forwarded_outcome(const RaftNodeResult<RaftProposal>& outcome) {
  ByteWriter w;
  if (outcome) {
    w.put_u8(0);
    w.put_varint(outcome->index);
    w.put_raw(encode_command_response(outcome->response));
    return std::move(w).take();
  }
  const auto& error = outcome.error();
  // Kinds shift up by one because 0 means committed: kind 0 travels as 1, and the decoder
  // subtracts 1 again.
  w.put_u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(error.kind()) + 1));
  w.put_varint(error.leader_id());
  // The reader expects a text after the leader id, so a detail that cannot be written gives way to
  // an empty one.
  if (!w.put_text(error.detail())) (void)w.put_text("");
  return std::move(w).take();
}

// Two results are nested: the outer one tells whether the bytes could be read, the inner one
// whether the proposal committed. A well-formed error is thus an outer success.
ResultOf<RaftNodeResult<RaftProposal>, std::string> decode_forwarded_outcome(std::span<const std::uint8_t> bytes) {
  auto invalid = [](const std::string& why) { return fail(fmt::format("Invalid forwarded outcome: {}", why)); };
  ByteReader r(bytes);
  auto tag = r.get_u8();
  if (!tag) return invalid(tag.error().to_string());
  if (*tag == 0) {
    auto index = r.get_varint_u64();
    if (!index) return invalid(index.error().to_string());
    auto rest = r.get_raw(r.remaining());
    if (!rest) return invalid(rest.error().to_string());
    auto response = decode_command_response(*rest);
    if (!response) return invalid(response.error().to_string());
    return RaftNodeResult<RaftProposal>{RaftProposal{*index, std::move(*response)}};
  }
  if (*tag - 1 > kLastErrorKind) return invalid(fmt::format("unknown kind {}", *tag));
  auto leader = r.get_varint_u64();
  if (!leader) return invalid(leader.error().to_string());
  auto detail = r.get_text();
  if (!detail) return invalid(detail.error().to_string());
  if (r.remaining() != 0) return invalid(fmt::format("{} bytes after the outcome", r.remaining()));
  return RaftNodeResult<RaftProposal>{
      fail(RaftNodeError(static_cast<RaftNodeError::Kind>(*tag - 1), std::move(*detail), *leader))};
}

}  // namespace kyr::core::mesh
