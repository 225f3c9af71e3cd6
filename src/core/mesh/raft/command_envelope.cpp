/*
 * Turns a proposed command and its stamps into one byte buffer and back. The fields carry no tags,
 * so the writer's order (term, leader, time, request id, command) is the format, and both readers
 * must follow it step for step. Decoding stops at the first field that fails and gives no partial
 * envelope; command_envelope_leader takes just the first two fields.
 */
#include "core/mesh/raft/command_envelope.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/types/binary_codec.hpp"
#include "core/types/log_entry_codec.hpp"
#include "core/types/raft_entry.hpp"

namespace kyr::core::mesh {

bool CommandEnvelope::has_request_id() const {
  return std::any_of(request_id.begin(), request_id.end(), [](std::uint8_t b) { return b != 0; });
}

std::string EnvelopeError::to_string() const {
  switch (kind) {
    case Kind::Codec:
      return fmt::format("Invalid command envelope: {}", cause.to_string());
    case Kind::NotACommand:
      return fmt::format("Invalid command envelope: payload kind {} is not a command", number);
    case Kind::TrailingBytes:
      return fmt::format("Invalid command envelope: {} bytes after the command", number);
  }
  return "Invalid command envelope";
}

ResultOf<std::vector<std::uint8_t>, CodecError> encode_command_envelope(const CommandEnvelope& envelope) {
  ByteWriter w;
  w.put_varint(envelope.term);
  w.put_varint(envelope.leader_id);
  w.put_zigzag(envelope.proposed_at_ms);
  // No length goes before the id: the reader takes exactly request_id.size() bytes, 16, so
  // changing the array's size changes the format.
  w.put_raw(envelope.request_id);
  // The payload form wants an owned command; the copy is the price of one encoder.
  EntryPayload payload{EntryPayload::Normal{envelope.command}};
  if (auto ok = encode_entry_payload(payload, w); !ok) return fail(ok.error());
  return std::move(w).take();
}

ResultOf<CommandEnvelope, EnvelopeError> decode_command_envelope(std::span<const std::uint8_t> bytes) {
  auto codec = [](CodecError e) { return fail(EnvelopeError{EnvelopeError::Kind::Codec, e, 0}); };
  ByteReader r(bytes);
  CommandEnvelope env;
  auto term = r.get_varint_u64();
  if (!term) return codec(term.error());
  auto leader = r.get_varint_u64();
  if (!leader) return codec(leader.error());
  auto at = r.get_zigzag();
  if (!at) return codec(at.error());
  auto id = r.get_raw(env.request_id.size());
  if (!id) return codec(id.error());
  std::copy(id->begin(), id->end(), env.request_id.begin());
  env.term = *term;
  env.leader_id = *leader;
  env.proposed_at_ms = *at;
  auto payload = decode_entry_payload(r);
  if (!payload) return codec(payload.error());
  auto* normal = std::get_if<EntryPayload::Normal>(&payload->value);
  if (normal == nullptr) {
    // The cause here and below only fills the field; to_string prints the number for these two
    // kinds.
    return fail(EnvelopeError{EnvelopeError::Kind::NotACommand, CodecError::of(CodecError::Kind::InvalidUtf8),
                              static_cast<std::uint64_t>(payload->value.index())});
  }
  if (r.remaining() != 0) {
    return fail(EnvelopeError{EnvelopeError::Kind::TrailingBytes, CodecError::of(CodecError::Kind::InvalidUtf8),
                              r.remaining()});
  }
  env.command = std::move(normal->command);
  return env;
}

std::uint64_t command_envelope_leader(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  // A varint has no fixed width, so the term must be read to find where the leader id starts. A
  // stored leader of 0, as in a forwarded proposal, gives the same result as unreadable bytes.
  if (!r.get_varint_u64()) return 0;
  auto leader = r.get_varint_u64();
  return leader ? *leader : 0;
}

}  // namespace kyr::core::mesh
