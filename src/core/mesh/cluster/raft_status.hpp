#pragma once
// What the admin methods read of a node's Raft engine: one copy of its metrics, taken
// at once, so it may be stale by the time it is read.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::core::mesh {

enum class RaftServerState : std::uint8_t { Learner, Follower, Candidate, Leader, Shutdown };

// "Learner", "Follower", "Candidate", "Leader", "Shutdown".
[[nodiscard]] constexpr std::string_view raft_server_state_name(RaftServerState state) {
  switch (state) {
    case RaftServerState::Learner: return "Learner";
    case RaftServerState::Follower: return "Follower";
    case RaftServerState::Candidate: return "Candidate";
    case RaftServerState::Leader: return "Leader";
    case RaftServerState::Shutdown: return "Shutdown";
  }
  return "Shutdown";
}

struct RaftStatus {
  std::uint64_t raft_id = 0;  // this node's
  RaftServerState state = RaftServerState::Shutdown;
  std::optional<std::uint64_t> last_log_index;  // absent while the log is empty
  std::optional<std::uint64_t> last_applied;    // absent before the first apply
  // Voters and learners of the current configuration, ascending.
  std::vector<std::uint64_t> membership;
  // The node id of each member this node knows.
  std::map<std::uint64_t, std::string> node_ids;
  // The members that vote; the others are learners.
  std::set<std::uint64_t> voters;
  // Where this node reaches each member (itself: its listen address), as "ip:port".
  std::map<std::uint64_t, std::string> addresses;
  // The leader's Raft id, 0 while none is known.
  std::uint64_t leader = 0;

  // The member's node id, else "node-" and its Raft id.
  [[nodiscard]] std::string name_of(std::uint64_t id) const {
    const auto it = node_ids.find(id);
    return it != node_ids.end() ? it->second : "node-" + std::to_string(id);
  }
};

}  // namespace kyr::core::mesh
