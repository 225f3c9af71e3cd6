#pragma once
// The buffer of a RAFT_COMMAND entry: who proposed it, when, under which request id,
// and the command itself.
//
//   varint term, varint leader raft id, zigzag proposal time (Unix ms),
//   16 raw bytes of request id (all zero: none), then the entry payload form
//   (kind 1 and the command).
//
// Every clock read while applying the command takes `proposed_at_ms`, so all nodes
// write the same rows. The reader treats its input as hostile and refuses bytes after
// the command: a follower must never apply something other than what was proposed.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/result.hpp"
#include "core/types/codec_error.hpp"
#include "core/types/kyr_command.hpp"

namespace kyr::core::mesh {

using RequestId = std::array<std::uint8_t, 16>;

struct CommandEnvelope {
  std::uint64_t term = 0;
  std::uint64_t leader_id = 0;
  std::int64_t proposed_at_ms = 0;
  RequestId request_id{};  // all zero when the caller gave none
  KyrCommand command;

  [[nodiscard]] bool has_request_id() const;
  bool operator==(const CommandEnvelope&) const = default;
};

// Why an envelope did not read.
struct EnvelopeError {
  enum class Kind { Codec, NotACommand, TrailingBytes };
  Kind kind = Kind::Codec;
  CodecError cause = CodecError::of(CodecError::Kind::InvalidUtf8);
  std::uint64_t number = 0;  // NotACommand: the payload kind; TrailingBytes: their count
  std::string to_string() const;
};

ResultOf<std::vector<std::uint8_t>, CodecError> encode_command_envelope(const CommandEnvelope& envelope);
ResultOf<CommandEnvelope, EnvelopeError> decode_command_envelope(std::span<const std::uint8_t> bytes);
// The proposing leader's raft id, read without decoding the command; 0 when the bytes
// do not start like an envelope.
std::uint64_t command_envelope_leader(std::span<const std::uint8_t> bytes);

}  // namespace kyr::core::mesh
