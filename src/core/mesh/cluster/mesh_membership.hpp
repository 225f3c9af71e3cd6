#pragma once
// Changing the cluster's membership on its leader: adding a node (as standby, promoted to
// voter, then introduced to the other nodes and they to it) and removing one (it leaves
// the configuration, so nothing is replicated to it any more). Both refuse on a
// follower and never forward; both write an audit row on success.
//
// The engine runs one membership change at a time, in call order; a change that
// outlives its wait is not withdrawn, and a later add of the same node takes it on from
// the role the configuration gives it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/errors/storage_error.hpp"
#include "core/mesh/cluster/mesh_error.hpp"
#include "core/mesh/storage/node_audit.hpp"

namespace kyr::core::mesh {

class MeshNode;

// The fixed waits of the membership changes; tests shorten them.
struct MembershipTimings {
  // For the node's entry as standby; the promotion has the node's change-membership
  // timeout.
  std::chrono::milliseconds add_learner_timeout{15000};
  // Between two attempts to deliver one peer update.
  std::chrono::milliseconds notify_retry_pause{500};
};

inline constexpr int kPeerUpdateAttempts = 3;

// Records `address` ("ip:port" or "[ipv6]:port") as where the node's transport reaches
// `peer` and connects in the background; any other text, or no transport, records
// nothing.
void register_peer_address(MeshNode& node, const std::string& peer, const std::string& address);

// Makes `new_node_id` a voter reachable at `address` ("ip:port" or "[ipv6]:port"; any
// other text skips the transport registration). Success also when the configuration
// holds it as a voter already at that address. A failed add takes a node it left in the
// configuration as learner out again. Errors: Configuration "Raft node not initialized",
// a node id that is no DNS label or whose Raft id is 0 or taken, "Node {} is already a
// member of the cluster at {}; remove it before adding it at {}"; Consensus "Cannot add node:
// this node is not the leader. Contact the leader to add nodes.", the timeouts
// "add_learner timed out after 15s - cluster may be under heavy load" and
// "change_membership (promote) timed out after {} - ...", "Failed to add learner: {}",
// "Failed to change membership: {}". Peer update failures are logged, never returned.
boost::asio::awaitable<MeshResult<void>> add_node(std::shared_ptr<MeshNode> node, std::string new_node_id,
                                                  std::string address, MembershipTimings timings = {});

class SqliteStorage;

// Takes `node_id` (this node's own id too) out of the configuration and the local peer
// list. Success when the node is neither this one, nor a peer, nor in the configuration.
// Errors:
// Configuration "Raft node not initialized", "Cannot remove the last node from cluster.
// At least one node must remain."; Consensus "Cannot remove node: this node is not the
// leader. Contact the leader to remove nodes.", "change_membership (remove) timed out
// after {} - cluster may be under heavy load", "Failed to change membership: {}".
boost::asio::awaitable<MeshResult<void>> remove_node(std::shared_ptr<MeshNode> node, std::string node_id);

}  // namespace kyr::core::mesh
