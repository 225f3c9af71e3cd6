#pragma once
// What the rest of the node uses of its consensus engine: the client write, the leader
// it knows and how long it has known none. `RaftNode` is the real one; tests put a
// scripted engine behind the same calls.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/result.hpp"
#include "core/mesh/raft/command_envelope.hpp"
#include "core/mesh/raft/command_response.hpp"

namespace kyr::core::mesh {

class RaftNodeError {
 public:
  // Forwarded outcomes carry the kind on the wire: new kinds go at the end.
  enum class Kind { NoLeader, NotLeader, LeadershipLost, Timeout, Refused, Stopped, Unreachable, Unauthorized, NotSent };
  RaftNodeError(Kind kind, std::string detail = {}, std::uint64_t leader_id = 0)
      : kind_(kind), detail_(std::move(detail)), leader_id_(leader_id) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  // NotLeader: the leader's address. Refused: the engine's text. Unreachable (the
  // forward may have reached the leader) and NotSent (it never left this node): the
  // leader and the transport's text. Unauthorized: the sender.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // NotLeader: the leader's raft id when the engine knows it, else 0.
  [[nodiscard]] std::uint64_t leader_id() const { return leader_id_; }
  [[nodiscard]] std::string to_string() const;
  bool operator==(const RaftNodeError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
  std::uint64_t leader_id_ = 0;
};

template <class T>
using RaftNodeResult = ResultOf<T, RaftNodeError>;

// A committed proposal: its log index and the state machine's reply.
struct RaftProposal {
  std::uint64_t index = 0;
  CommandResponse response;
  bool operator==(const RaftProposal&) const = default;
};

class RaftHandle {
 public:
  virtual ~RaftHandle() = default;
  // Appends `command` under `request_id` when this node leads and answers once this
  // node applied it; on a follower NotLeader (with the leader when known), never a
  // forward. Bounded by the engine's request limit (Timeout: outcome unknown).
  virtual boost::asio::awaitable<RaftNodeResult<RaftProposal>> client_write(RequestId request_id,
                                                                            KyrCommand command) = 0;
  // The leader's raft id as the engine's published metrics name it; 0 for none.
  [[nodiscard]] virtual std::uint64_t current_leader() const = 0;
  // How long this node has known no leader (zero while it knows one).
  [[nodiscard]] virtual std::chrono::milliseconds leaderless_for() const = 0;
  // Whether `node_id` (a sender the handshake authenticated) is a server of the current
  // configuration.
  [[nodiscard]] virtual bool is_member(std::string_view node_id) const = 0;
  // The longest election timeout the engine may draw.
  [[nodiscard]] virtual std::chrono::milliseconds max_election_timeout() const = 0;
};

}  // namespace kyr::core::mesh
