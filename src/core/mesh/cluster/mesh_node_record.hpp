#pragma once
// The record of one mesh node: its id, state, Raft handle, the map from Raft ids back to
// node ids, and its peers. Each member has its own lock, held only to copy or replace
// one value (never across a wait), so readers on any thread see a whole value.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/mesh/raft/raft_handle.hpp"

namespace kyr::core::mesh {

enum class MeshNodeState : std::uint8_t {
  Created = 0,
  Started = 3,
  ShuttingDown = 4,
  // Shut down; also a node that found itself in a minority partition. Refuses writes.
  Failed = 5,
};

class MeshNodeRecord {
 public:
  explicit MeshNodeRecord(std::string node_id) : node_id_(std::move(node_id)) {}
  MeshNodeRecord(const MeshNodeRecord&) = delete;
  MeshNodeRecord& operator=(const MeshNodeRecord&) = delete;

  [[nodiscard]] const std::string& node_id() const { return node_id_; }

  [[nodiscard]] MeshNodeState state() const { return state_.load(); }
  void set_state(MeshNodeState state) { state_.store(state); }

  // Empty on a node without Raft (single-node, worker, transport-only).
  [[nodiscard]] std::shared_ptr<RaftHandle> raft() const {
    std::lock_guard lock(raft_mutex_);
    return raft_;
  }
  void set_raft(std::shared_ptr<RaftHandle> raft) {
    std::lock_guard lock(raft_mutex_);
    raft_ = std::move(raft);
  }

  [[nodiscard]] std::optional<std::string> node_id_of(std::uint64_t raft_id) const {
    std::lock_guard lock(map_mutex_);
    auto it = node_id_map_.find(raft_id);
    if (it == node_id_map_.end()) return std::nullopt;
    return it->second;
  }
  void map_node(std::uint64_t raft_id, std::string node_id) {
    std::lock_guard lock(map_mutex_);
    node_id_map_[raft_id] = std::move(node_id);
  }

  [[nodiscard]] std::map<std::uint64_t, std::string> node_id_map() const {
    std::lock_guard lock(map_mutex_);
    return node_id_map_;
  }

  // In stored order.
  [[nodiscard]] std::vector<std::string> peers() const {
    std::lock_guard lock(peers_mutex_);
    return peers_;
  }
  void set_peers(std::vector<std::string> peers) {
    std::lock_guard lock(peers_mutex_);
    peers_ = std::move(peers);
  }
  // Appends `peer` unless listed; false when it was.
  bool add_peer(const std::string& peer) {
    std::lock_guard lock(peers_mutex_);
    if (std::find(peers_.begin(), peers_.end(), peer) != peers_.end()) return false;
    peers_.push_back(peer);
    return true;
  }
  // Takes `peer` out; false when it was not listed.
  bool remove_peer(const std::string& peer) {
    std::lock_guard lock(peers_mutex_);
    return std::erase(peers_, peer) != 0;
  }

 private:
  const std::string node_id_;
  std::atomic<MeshNodeState> state_{MeshNodeState::Created};
  mutable std::mutex raft_mutex_;
  std::shared_ptr<RaftHandle> raft_;
  mutable std::mutex map_mutex_;
  std::map<std::uint64_t, std::string> node_id_map_;
  mutable std::mutex peers_mutex_;
  std::vector<std::string> peers_;
};

}  // namespace kyr::core::mesh
