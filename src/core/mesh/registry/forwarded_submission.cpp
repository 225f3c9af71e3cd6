/*
 * Translates proposals and their outcomes to and from the text of the registry write channel. A
 * follower encodes a proposal, the leader recognises it by its prefix and decodes it, and the
 * outcome goes back as a success flag with text for the follower to decode. Replies that cannot be
 * read are kept apart from errors the leader reports, so a caller can tell a garbled reply from a
 * failed submission.
 */
#include "core/mesh/registry/forwarded_submission.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/formats/encoding.hpp"
#include "core/types/binary_codec.hpp"

namespace kyr::core::mesh::registry {

namespace {

using Kind = MeshRegistryError::Kind;

// The kinds a submission ends with; the rest never cross the channel.
ResultOf<MeshRegistryError, std::string> error_of(unsigned code, std::string text) {
  // The number is the enumerator's position, so both nodes must agree on the order of Kind.
  switch (static_cast<Kind>(code)) {
    case Kind::Storage: return MeshRegistryError::storage(std::move(text));
    case Kind::Consensus: return MeshRegistryError::consensus(std::move(text));
    case Kind::Network: return MeshRegistryError::network(std::move(text));
    case Kind::Configuration: return MeshRegistryError::configuration(std::move(text));
    case Kind::NotLeader: return MeshRegistryError::not_leader();
    case Kind::ForwardToLeader: return MeshRegistryError::forward_to_leader(std::move(text));
    case Kind::ElectionInProgress: return MeshRegistryError::election_in_progress();
    default: return fail(fmt::format("Invalid submission reply: error kind {}", code));
  }
}

}  // namespace

bool is_forwarded_submission(std::string_view payload) { return payload.starts_with(kForwardedSubmissionPrefix); }

ResultOf<std::string, std::string> encode_forwarded_submission(const ForwardedProposal& proposal) {
  auto bytes = encode_forwarded_proposal(proposal);
  if (!bytes) return fail(std::move(bytes.error()));
  return std::string(kForwardedSubmissionPrefix) + base64_encode(*bytes);
}

ResultOf<ForwardedProposal, std::string> decode_forwarded_submission(std::string_view payload) {
  if (!is_forwarded_submission(payload)) return fail(std::string("Not a forwarded submission"));
  auto bytes = base64_decode(payload.substr(kForwardedSubmissionPrefix.size()));
  if (!bytes) return fail(fmt::format("Invalid forwarded submission: {}", bytes.error().to_string()));
  return decode_forwarded_proposal(*bytes);
}

HandlerOutcome encode_submission_reply(const MeshResult<RaftProposal>& result) {
  // A consensus error with the text "busy" becomes "1:busy", and NotLeader, which has no text,
  // becomes "8:".
  if (!result) {
    // ModuleNotFound and ModuleHasDependents carry no text; a submission never ends so.
    return {false, fmt::format("{}:{}", static_cast<unsigned>(result.error().kind()), result.error().text())};
  }
  ByteWriter w;
  w.put_varint(result->index);
  // The response is written without a length, so it has to come last: the reader takes all bytes
  // after the index as the response.
  w.put_raw(encode_command_response(result->response));
  return {true, std::string(kSubmissionReplyPrefix) + base64_encode(w.bytes())};
}

ResultOf<MeshResult<RaftProposal>, std::string> decode_submission_reply(bool success, std::string_view text) {
  if (!success) {
    const auto colon = text.find(':');
    unsigned code = 0;
    // A code is one to three digits ending exactly at the first colon. In "9:node-b" the colon is
    // at 1 and the code is 9; in "refused: busy" it is at 7, so the whole text becomes a network
    // error. Position 0 needs its own check, because parsing the empty range before a leading
    // colon stops right at that colon and would pass.
    if (colon == std::string_view::npos || colon == 0 || colon > 3 ||
        std::from_chars(text.data(), text.data() + colon, code).ptr != text.data() + colon) {
      // A leader that does not speak this form (or no handler at all): its text as is.
      return MeshResult<RaftProposal>{std::unexpected(MeshRegistryError::network(std::string(text)))};
    }
    // Only the first colon separates, so "2:host: down" keeps "host: down" as its text.
    auto error = error_of(code, std::string(text.substr(colon + 1)));
    if (!error) return fail(std::move(error.error()));
    return MeshResult<RaftProposal>{std::unexpected(std::move(*error))};
  }
  if (!text.starts_with(kSubmissionReplyPrefix)) return fail(std::string("Invalid submission reply: no prefix"));
  auto bytes = base64_decode(text.substr(kSubmissionReplyPrefix.size()));
  if (!bytes) return fail(fmt::format("Invalid submission reply: {}", bytes.error().to_string()));
  ByteReader r(*bytes);
  auto index = r.get_varint_u64();
  if (!index) return fail(fmt::format("Invalid submission reply: {}", index.error().to_string()));
  auto rest = r.get_raw(r.remaining());
  if (!rest) return fail(fmt::format("Invalid submission reply: {}", rest.error().to_string()));
  auto response = decode_command_response(*rest);
  if (!response) return fail(fmt::format("Invalid submission reply: {}", response.error().to_string()));
  return MeshResult<RaftProposal>{RaftProposal{*index, std::move(*response)}};
}

}  // namespace kyr::core::mesh::registry
