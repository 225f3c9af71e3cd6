#include "core/mesh_routing/consistent_hash_ring.hpp"

#include <fmt/format.h>

#include <cassert>

namespace kyr::core::mesh_routing {

std::string NodeGroupError::to_string() const { return fmt::format("Invalid group configuration: {}", text_); }

ConsistentHashRing::ConsistentHashRing(NodeGroupSettings settings, std::string local_node_id)
    : settings_(settings), local_node_id_(std::move(local_node_id)) {
  assert(settings_.group_count > 0 && "Shard count must be positive");
}

ResultOf<void, NodeGroupError> ConsistentHashRing::initialize(const std::vector<std::string>& node_ids) {
  if (settings_.group_count == 0) return fail(NodeGroupError::invalid_config("Group count must be at least 1"));
  if (settings_.replication_factor == 0) {
    return fail(NodeGroupError::invalid_config("Replication factor must be at least 1"));
  }
  const std::lock_guard lock(mutex_);
  for (std::uint64_t g = 0; g < settings_.group_count; ++g) groups_.try_emplace(g);
  for (std::size_t i = 0; i < node_ids.size(); ++i) {
    const std::uint64_t group = i % settings_.group_count;
    groups_[group].members.insert(node_ids[i]);
    node_groups_[node_ids[i]].insert(group);
  }
  initialized_.store(true);
  return {};
}

std::map<std::uint64_t, NodeGroup> ConsistentHashRing::groups() const {
  const std::lock_guard lock(mutex_);
  return groups_;
}

std::set<std::uint64_t> ConsistentHashRing::groups_of(const std::string& node_id) const {
  const std::lock_guard lock(mutex_);
  const auto found = node_groups_.find(node_id);
  return found == node_groups_.end() ? std::set<std::uint64_t>{} : found->second;
}

}  // namespace kyr::core::mesh_routing
