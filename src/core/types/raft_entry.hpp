#pragma once
// Raft engine records in the shape the log-entry encoding stores them. The
// engine adapter converts its own types to and from these.
#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/types/kyr_command.hpp"

namespace kyr::core {

// Term and Raft node id of the leader that created an entry.
struct LeaderId {
  std::uint64_t term = 0;
  std::uint64_t node_id = 0;
  auto operator<=>(const LeaderId&) const = default;
};

struct LogId {
  LeaderId leader_id;
  std::uint64_t index = 0;
  auto operator<=>(const LogId&) const = default;
};

struct Vote {
  std::uint64_t term = 0;
  std::uint64_t node_id = 0;
  bool committed = false;
  bool operator==(const Vote&) const = default;
};

// A server's part in the configuration: a voter, a standby (receives the log, does
// not vote) or a spare (neither).
enum class NodeRole : std::uint8_t { Voter, Standby, Spare };

struct BasicNode {
  std::string addr;
  // Kept in the stored membership's JSON only; the binary form carries the voters
  // as the configuration, and its readers derive the role from it.
  NodeRole role = NodeRole::Voter;
  bool operator==(const BasicNode&) const = default;
};

struct Membership {
  std::vector<std::set<std::uint64_t>> configs;  // voter sets
  std::map<std::uint64_t, BasicNode> nodes;
  bool operator==(const Membership&) const = default;
};

// Payload kinds: 0 Blank, 1 Normal, 2 Membership.
struct EntryPayload {
  struct Blank {
    bool operator==(const Blank&) const = default;
  };
  struct Normal {
    KyrCommand command;
    bool operator==(const Normal&) const = default;
  };

  std::variant<Blank, Normal, Membership> value;

  bool operator==(const EntryPayload&) const = default;
};

struct Entry {
  LogId log_id;
  EntryPayload payload;
  bool operator==(const Entry&) const = default;
};

}  // namespace kyr::core
