/*
 * Gives access to the shared state of one mesh node, which several threads may read while the
 * start or the shutdown replaces it. Handles and maps are copied out under a mutex, so a caller
 * goes on with its copy after the slot has changed. The engine, transport, registry and router
 * slots share one mutex; the initialized flag and the labels have one each. Peer changes go
 * straight to the shared record instead.
 */
#include "core/mesh/cluster/mesh_node.hpp"

#include <algorithm>

#include "core/async/runtime.hpp"
#include "core/mesh/raft/fsm_adapter.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/transport/capnp_transport.hpp"

namespace kyr::core::mesh {

// Uses new because the constructor is private and std::make_shared could not reach it. The shared
// handle must exist before shared_from_this is called.
std::shared_ptr<MeshNode> MeshNode::create(MeshNodeConfig config, MeshNodeParts parts) {
  return std::shared_ptr<MeshNode>(new MeshNode(std::move(config), std::move(parts)));
}

// The parameters are moved from first, so the record and the labels read config_, which is
// declared before them. Later label changes touch labels_ only, as config_ is const.
MeshNode::MeshNode(MeshNodeConfig config, MeshNodeParts parts)
    : config_(std::move(config)),
      parts_(std::move(parts)),
      record_(std::make_shared<MeshNodeRecord>(config_.node_id)),
      labels_(config_.labels) {}

MeshNode::Engine::Engine() = default;
MeshNode::Engine::Engine(Engine&&) noexcept = default;
// The engine applies to the state machine: it stops before that goes.
MeshNode::Engine::~Engine() {
  // A moved-from Engine has a null raft, so its destructor stops nothing.
  if (raft) raft->stop();
}

MeshNode::~MeshNode() = default;

ClusterNodeRecord MeshNode::record() const {
  return ClusterNodeRecord{id(), labels(), static_cast<std::uint8_t>(state())};
}

boost::asio::any_io_executor MeshNode::executor() const { return parts_.runtime->executor(); }

std::shared_ptr<RaftNode> MeshNode::raft() const {
  std::lock_guard lock(slots_mutex_);
  return engine_ ? engine_->raft : nullptr;
}

KyrStateMachine* MeshNode::state_machine() const {
  std::lock_guard lock(slots_mutex_);
  return engine_ ? engine_->state_machine.get() : nullptr;
}

std::shared_ptr<KyrStateMachine> MeshNode::shared_state_machine() const {
  std::lock_guard lock(slots_mutex_);
  if (!engine_ || !engine_->state_machine) return nullptr;
  // Aliasing handle: it points at the state machine but counts as an owner of the whole Engine, so
  // the engine's destructor cannot run while a caller holds it.
  return std::shared_ptr<KyrStateMachine>(engine_, engine_->state_machine.get());
}

std::shared_ptr<CapnpTransport> MeshNode::capnp_transport() const {
  std::lock_guard lock(slots_mutex_);
  return transport_;
}

std::shared_ptr<core::registry::ModuleRegistry> MeshNode::registry() const {
  std::lock_guard lock(slots_mutex_);
  return registry_;
}

std::shared_ptr<NodeRouter> MeshNode::router() const {
  std::lock_guard lock(slots_mutex_);
  return router_;
}

bool MeshNode::initialized() const {
  std::lock_guard lock(initialized_mutex_);
  return initialized_;
}

void MeshNode::set_initialized(bool value) {
  std::lock_guard lock(initialized_mutex_);
  initialized_ = value;
}

bool MeshNode::add_peer(const std::string& peer) { return record_->add_peer(peer); }

bool MeshNode::remove_peer(const std::string& peer) { return record_->remove_peer(peer); }

std::map<std::uint64_t, std::string> MeshNode::node_id_map() const { return record_->node_id_map(); }

std::map<std::string, std::string> MeshNode::labels() const {
  std::lock_guard lock(labels_mutex_);
  return labels_;
}

void MeshNode::set_labels(std::map<std::string, std::string> labels) {
  std::lock_guard lock(labels_mutex_);
  labels_ = std::move(labels);
}

}  // namespace kyr::core::mesh
