// The node's side of the admin writes: one command through its own engine, and the
// operators' label changes.
#include <fmt/format.h>

#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/cluster/node_labels.hpp"
#include "core/mesh/cluster/system_handlers.hpp"
#include "core/mesh/registry/submit_support.hpp"

namespace kyr::core::mesh {

namespace {

// The engine's refusal as the admin methods report it.
std::string raft_error_text(const MeshNode& node, const RaftNodeError& error) {
  using Kind = RaftNodeError::Kind;
  // Both kinds share one text. With leader id 7 mapped to "node-b" it ends in "(leader: node-b)";
  // with id 0, or an id the node's map lacks, it ends in "(leader: unknown)".
  if (error.kind() == Kind::NotLeader || error.kind() == Kind::NoLeader) {
    std::optional<std::string> leader;
    if (error.leader_id() != 0) leader = node.node_id_of(error.leader_id());
    return fmt::format("Raft error: not leader (leader: {})", leader.value_or("unknown"));
  }
  return fmt::format("Raft error: {}", error.to_string());
}

}  // namespace

boost::asio::awaitable<MeshResult<CommandResponse>> MeshNode::client_write(KyrCommand command) {
  // The coroutine holds its own reference, so the engine outlives the wait below even if the node
  // lets go of it.
  auto engine = node_record()->raft();
  if (!engine) co_return std::unexpected(MeshError::configuration("Raft node not initialized"));
  auto written = co_await engine->client_write(registry::random_request_id(), std::move(command));
  if (!written) co_return std::unexpected(MeshError::consensus(raft_error_text(*this, written.error())));
  co_return std::move(written->response);
}

// Changes this node's labels under the lock and tells nobody; broadcast_label_update is the
// separate step for that.
MeshResult<void> MeshNode::merge_labels(const std::map<std::string, std::string>& update) {
  std::lock_guard lock(labels_mutex_);
  return merge_node_labels(labels_, update);
}

MeshResult<void> MeshNode::remove_labels(const std::vector<std::string>& keys) {
  std::lock_guard lock(labels_mutex_);
  return remove_node_labels(labels_, keys);
}

boost::asio::awaitable<void> MeshNode::broadcast_label_update() {
  // The `mesh::` qualifier picks the free function; unqualified, the name would find this member,
  // which takes no argument. shared_from_this keeps the node alive during the broadcast.
  co_await mesh::broadcast_label_update(shared_from_this());
}

}  // namespace kyr::core::mesh
