/*
 * Deals nodes out to numbered groups and answers lookups both ways, from group to members and from
 * node to groups. Creation goes through the ring, whose check keeps a group count of zero away
 * from the modulo in `assign`. `assign` fills two maps that mirror each other under one exclusive
 * lock, while the lookups share the lock and return copies that stay valid after it is released.
 */
#include "core/mesh_routing/node_group_router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace kyr::core::mesh_routing {

std::string NodeGroupError::to_string() const { return fmt::format("Invalid group configuration: {}", text_); }

ResultOf<ConsistentHashRing, NodeGroupError> ConsistentHashRing::create(std::uint64_t shard_count,
                                                                        std::uint64_t virtual_nodes) {
  if (shard_count == 0) return fail(NodeGroupError::invalid_config("Shard count must be positive"));
  return ConsistentHashRing(shard_count, virtual_nodes);
}

ResultOf<std::shared_ptr<NodeGroupRouter>, NodeGroupError> NodeGroupRouter::create(NodeGroupConfig config,
                                                                                   std::string name) {
  // The ring comes first because its count check is the one that validates `group_count`.
  auto ring = ConsistentHashRing::create(config.group_count, config.virtual_nodes);
  if (!ring) return fail(std::move(ring.error()));
  return std::make_shared<NodeGroupRouter>(config, std::move(name), *ring);
}

ResultOf<void, NodeGroupError> NodeGroupRouter::assign(const std::vector<std::string>& node_ids) {
  if (config_.replication_factor == 0) {
    return fail(NodeGroupError::invalid_config("Replication factor must be at least 1"));
  }
  {
    const std::unique_lock lock(mutex_);
    // Gives even unfilled groups an entry. Existing members stay, so a second call adds to the
    // groups.
    for (std::uint64_t g = 0; g < config_.group_count; ++g) groups_.try_emplace(g);
    for (std::size_t i = 0; i < node_ids.size(); ++i) {
      // With 3 groups and 5 nodes, positions 0 and 3 join group 0, 1 and 4 group 1, and 2 group 2.
      const std::uint64_t group = i % config_.group_count;
      groups_[group].members.insert(node_ids[i]);
      // A set, since an id listed twice can land in two groups.
      node_groups_[node_ids[i]].insert(group);
    }
  }
  initialized_.store(true);
  return {};
}

std::vector<std::string> NodeGroupRouter::group_members(std::uint64_t group) const {
  const std::shared_lock lock(mutex_);
  const auto found = groups_.find(group);
  if (found == groups_.end()) return {};
  std::vector<std::string> members;
  members.reserve(std::max<std::size_t>(4, found->second.members.size()));
  members.assign(found->second.members.begin(), found->second.members.end());
  return members;
}

std::set<std::uint64_t> NodeGroupRouter::groups_of(const std::string& node_id) const {
  const std::shared_lock lock(mutex_);
  const auto found = node_groups_.find(node_id);
  return found == node_groups_.end() ? std::set<std::uint64_t>{} : found->second;
}

}  // namespace kyr::core::mesh_routing
