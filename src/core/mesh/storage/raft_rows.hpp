#pragma once
// The stored forms of the Raft rows kept under `__system__`: the vote (varints and a
// flag), log ids and the stored membership (compact JSON). Readers treat their input
// as hostile: nothing after the value, no number past 64 bits, no member twice.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.hpp"
#include "core/types/raft_entry.hpp"

namespace kyr::core::mesh {

// The key of the log row at `index`: raft_log_{index}, decimal without padding.
std::string raft_log_key(std::uint64_t index);

inline constexpr std::string_view kRaftVoteKey = "raft_vote";
inline constexpr std::string_view kRaftCommittedKey = "raft_committed_log_id";
inline constexpr std::string_view kRaftLastLogKey = "raft_last_log_id";
inline constexpr std::string_view kRaftLastPurgedKey = "raft_last_purged_log_id";
inline constexpr std::string_view kRaftLastAppliedKey = "raft_last_applied_log_id";
inline constexpr std::string_view kRaftMembershipKey = "raft_membership";

struct StoredMembership {
  std::optional<LogId> log_id;
  Membership membership;
  bool operator==(const StoredMembership&) const = default;
};

// term varint, node id varint, committed byte: term 300, node 1, committed is FB 2C 01 01 01.
std::vector<std::uint8_t> encode_vote(const Vote& vote);
// The error is the reader's text; trailing bytes are refused.
ResultOf<Vote, std::string> decode_vote(std::span<const std::uint8_t> bytes);

// {"leader_id":{"term":T,"node_id":N},"index":I}, or null for none.
std::string log_id_json(const std::optional<LogId>& id);
// Standard JSON, members in any order, null as none.
ResultOf<std::optional<LogId>, std::string> parse_optional_log_id(std::string_view text);

// "voter", "standby", "spare".
std::string_view node_role_text(NodeRole role);
std::optional<NodeRole> node_role_from_text(std::string_view text);
// A server's role as far as the voter sets tell it: in one of them a voter, else a
// standby; with no voter sets at all, a voter. Forms that carry no role (rows
// written before servers had one, the binary membership) are read this way.
NodeRole role_by_configuration(const Membership& membership, std::uint64_t id);

// {"log_id":...,"membership":{"configs":[[1,2]],"nodes":{"1":{"addr":"...","role":"voter"}}}}
std::string stored_membership_json(const StoredMembership& stored);
// Also accepts [log_id, membership]; a missing "log_id" is null, a node without
// "role" takes it from the voter sets.
ResultOf<StoredMembership, std::string> parse_stored_membership(std::string_view text);

}  // namespace kyr::core::mesh
