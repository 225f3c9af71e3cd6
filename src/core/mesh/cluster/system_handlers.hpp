#pragma once
// The handlers of the mesh system messages on a control-plane node, and the label
// broadcast that sends them.
//
// Every handler is given the sender's node id as the connection's handshake
// authenticated it (with TLS, the name its certificate carries) and trusts no claim of
// the payload beyond it: a join or a label update is taken only for the sender's own id;
// a peer update only from the leader (while no leader is known, from a voter of this
// node's configuration) and only with the Raft id of the node it names. Anything else
// fails with "Unauthorized {message} from node {sender}" and changes nothing.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "core/mesh/cluster/mesh_membership.hpp"
#include "core/mesh/transport/mesh_message.hpp"

namespace kyr::core::mesh {

class MeshNode;

using SystemHandlerResult = std::expected<ServiceResult, std::string>;

// Registers `__cluster_join`, `__peer_update` and `__label_update` on the node's
// transport (replacing earlier ones). The handlers hold the node weakly: the transport
// it owns keeps them. Nothing without a transport.
void register_system_handlers(const std::shared_ptr<MeshNode>& node);
void register_system_handlers(const std::shared_ptr<MeshNode>& node, MembershipTimings timings);

// Admits the sender when this node leads: the join reply, or "Not the leader - try
// another node", "Failed to add node: {}", the reader's texts.
boost::asio::awaitable<SystemHandlerResult> handle_cluster_join(std::shared_ptr<MeshNode> node, Bytes payload,
                                                                std::string sender, MembershipTimings timings = {});
// Records the node the leader announces (node_id_map, transport address, peer list,
// labels); an acknowledgement, also when its labels could not be stored.
boost::asio::awaitable<SystemHandlerResult> handle_peer_update(std::shared_ptr<MeshNode> node, Bytes payload,
                                                               std::string sender);
// Stores the sender's labels; an acknowledgement, also when they could not be stored.
boost::asio::awaitable<SystemHandlerResult> handle_label_update(std::shared_ptr<MeshNode> node, Bytes payload,
                                                                std::string sender);

// Stores the node's own labels and sends them to every peer in turn; never fails (each
// failure is logged and the next peer is tried).
boost::asio::awaitable<void> broadcast_label_update(std::shared_ptr<MeshNode> node);

}  // namespace kyr::core::mesh
