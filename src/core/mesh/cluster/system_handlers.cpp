/*
 * Answers the three system messages a control-plane node receives and sends this node's own labels
 * to its peers. A message reaches its handler through the wrapper made by handler_of, which locks
 * the node for the call; the handler decodes the payload, checks the sender, and only then changes
 * the node or its storage. Decoding and identity failures go back as the result's error text,
 * while a label write that fails is logged and still acknowledged. The broadcast sends the message
 * that handle_label_update takes on the other side.
 */
#include "core/mesh/cluster/system_handlers.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/cluster/node_id.hpp"
#include "core/mesh/cluster/system_messages.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/transport/capnp_transport.hpp"

namespace kyr::core::mesh {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kyr_core::mesh";

std::unexpected<std::string> unauthorized(std::string_view message, const std::string& sender) {
  return std::unexpected(fmt::format("Unauthorized {} from node {}", message, sender));
}

// Whether `sender` may announce peers to this node: the leader it knows, or while it
// knows none, a voter of its configuration. Ids and addresses both match: the engine's
// address of a node is its node id.
bool may_announce_peers(const MeshNode& node, const std::string& sender) {
  auto engine = node.raft();
  if (!engine) return false;
  // One copy of the metrics serves both checks, so the leader and the configuration come from the
  // same reading.
  const auto m = engine->metrics();
  const std::uint64_t id = raft_node_id_of(sender);
  // A known leader settles the question: another voter is refused here although the loop below
  // would accept it.
  if (m.leader_id != 0) return m.leader_id == id && m.leader_address == sender;
  for (const auto& s : m.configuration) {
    // The first exact match decides, so a learner ends the search with a refusal.
    if (s.id == id && s.address == sender) return s.role == RAFT_VOTER;
  }
  return false;
}

// Adapts handle to the transport's handler type. The captures stay in the closure, not in the
// coroutine's frame, so the handler object must outlive a running call.
template <class Handle>
std::shared_ptr<const MessageHandler> handler_of(std::weak_ptr<MeshNode> weak, Handle handle) {
  auto fn = [weak, handle](ServiceRequest request, std::string sender) -> asio::awaitable<SystemHandlerResult> {
    // Locked once per message; the strong pointer then moves into the handler's own frame, so the
    // node cannot be destroyed while that handler is suspended.
    auto node = weak.lock();
    if (!node) co_return std::unexpected(std::string("Mesh node stopped"));
    co_return co_await handle(std::move(node), std::move(request.message.payload), std::move(sender));
  };
  return std::make_shared<const MessageHandler>(std::move(fn));
}

}  // namespace

void register_system_handlers(const std::shared_ptr<MeshNode>& node) { register_system_handlers(node, {}); }

void register_system_handlers(const std::shared_ptr<MeshNode>& node, MembershipTimings timings) {
  auto transport = node->capnp_transport();
  if (!transport) return;
  std::weak_ptr<MeshNode> weak = node;
  // The lambda only adds the timings, which handle_cluster_join takes by value, so the running
  // coroutine does not refer back to the lambda.
  transport->register_handler(
      std::string(kClusterJoinMessage),
      handler_of(weak, [timings](std::shared_ptr<MeshNode> n, Bytes payload, std::string sender) {
        return handle_cluster_join(std::move(n), std::move(payload), std::move(sender), timings);
      }));
  KYR_LOG_DEBUG(kTarget, fmt::format("Registered __cluster_join handler on node {}", node->id()));
  transport->register_handler(std::string(kPeerUpdateMessage), handler_of(weak, &handle_peer_update));
  KYR_LOG_DEBUG(kTarget, fmt::format("Registered __peer_update handler on node {}", node->id()));
  transport->register_handler(std::string(kLabelUpdateMessage), handler_of(weak, &handle_label_update));
  KYR_LOG_DEBUG(kTarget, fmt::format("Registered __label_update handler on node {}", node->id()));
}

asio::awaitable<SystemHandlerResult> handle_cluster_join(std::shared_ptr<MeshNode> node, Bytes payload,
                                                         std::string sender, MembershipTimings timings) {
  auto request = read_cluster_join_request(payload);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // Only the node itself asks to join: a peer cannot enrol an id it does not hold.
  if (request->node_id != sender) co_return unauthorized(kClusterJoinMessage, sender);
  KYR_LOG_INFO(kTarget, fmt::format("Received cluster join request from node {} at {}", request->node_id, request->address));
  // The request is not forwarded: the joining node has to ask another member itself.
  if (!co_await node->is_leader()) co_return std::unexpected(std::string("Not the leader - try another node"));
  auto added = co_await add_node(node, request->node_id, request->address, timings);
  if (!added) {
    KYR_LOG_WARN(kTarget,
                 fmt::format("Failed to add node {} to cluster: {}", request->node_id, added.error().to_string()));
    co_return std::unexpected(fmt::format("Failed to add node: {}", added.error().to_string()));
  }
  KYR_LOG_INFO(kTarget, fmt::format("Successfully added node {} to cluster", request->node_id));
  co_return cluster_join_reply();
}

asio::awaitable<SystemHandlerResult> handle_peer_update(std::shared_ptr<MeshNode> node, Bytes payload,
                                                        std::string sender) {
  auto update = read_peer_update(payload);
  if (!update) co_return std::unexpected(std::move(update.error()));
  // The Raft id must be the one derived from the announced name, so even a permitted sender cannot
  // tie a name to another number.
  if (!may_announce_peers(*node, sender) || update->raft_id != raft_node_id_of(update->node_id)) {
    co_return unauthorized(kPeerUpdateMessage, sender);
  }
  // The present holder of this Raft id, or null when there is none, is put to admit_raft_id before
  // the first change, so a refusal leaves the node map, addresses and peer list as they were.
  const auto holder = node->node_id_of(update->raft_id);
  if (auto admitted = admit_raft_id(update->node_id, update->raft_id, holder ? &*holder : nullptr); !admitted) {
    co_return std::unexpected(admitted.error().to_string());
  }
  KYR_LOG_INFO(kTarget, fmt::format("Received peer update: node {} (u64={}) at {}", update->node_id, update->raft_id,
                                    update->address));
  // This node is no peer of its own.
  if (update->node_id == node->id()) co_return system_message_ack();
  node->map_node(update->raft_id, update->node_id);
  register_peer_address(*node, update->node_id, update->address);
  node->add_peer(update->node_id);
  // An announcement without labels leaves the stored ones alone. A failed write costs only the
  // labels, since the peer is already recorded.
  if (!update->labels.empty()) {
    auto stored = co_await node->storage()->update_node_labels(update->node_id, update->labels);
    if (!stored) {
      KYR_LOG_WARN(kTarget,
                   fmt::format("Failed to store labels for peer {}: {}", update->node_id, stored.error().to_string()));
    }
  }
  co_return system_message_ack();
}

asio::awaitable<SystemHandlerResult> handle_label_update(std::shared_ptr<MeshNode> node, Bytes payload,
                                                         std::string sender) {
  auto update = read_label_update(payload);
  if (!update) co_return std::unexpected(std::move(update.error()));
  // A node announces its own labels only.
  if (update->node_id != sender) co_return unauthorized(kLabelUpdateMessage, sender);
  // read_labels also gives an empty map for a list it cannot read, so an empty update is
  // acknowledged without a write.
  if (update->labels.empty()) co_return system_message_ack();
  KYR_LOG_INFO(kTarget, fmt::format("Received label update from node {}: {} labels", update->node_id, update->labels.size()));
  auto stored = co_await node->storage()->update_node_labels(update->node_id, update->labels);
  if (!stored) {
    KYR_LOG_WARN(kTarget,
                 fmt::format("Failed to store label update for node {}: {}", update->node_id, stored.error().to_string()));
  }
  co_return system_message_ack();
}

asio::awaitable<void> broadcast_label_update(std::shared_ptr<MeshNode> node) {
  // One copy serves both the store and the message, so peers are told the same labels this node
  // tried to save.
  const auto labels = node->labels();
  if (auto stored = co_await node->storage()->update_node_labels(node->id(), labels); !stored) {
    KYR_LOG_WARN(kTarget, fmt::format("Failed to store own labels: {}", stored.error().to_string()));
  }
  auto transport = node->capnp_transport();
  if (!transport) co_return;
  auto payload = encode_label_update(LabelUpdate{node->id(), labels});
  if (!payload) {
    KYR_LOG_WARN(kTarget, fmt::format("Failed to encode label update: {}", payload.error().to_string()));
    co_return;
  }
  for (const auto& peer : node->peer_list()) {
    // The payload is encoded once and copied into a new message with its own correlation id for
    // each peer. Sends are awaited one at a time, so a slow answer delays the peers after it.
    auto message = label_update_message(*payload);
    const auto answer = co_await transport->send_mesh_message(peer, std::move(message));
    if (auto failed = system_message_failure(answer)) {
      KYR_LOG_WARN(kTarget, fmt::format("Failed to broadcast label update to peer {}: {}", peer, *failed));
    }
  }
}

}  // namespace kyr::core::mesh
