#pragma once
// The node groups of a large cluster: which nodes belong to which group, so that the
// re-placement of a dead node's modules can prefer its own group. The cluster set-up
// assigns the nodes once and then marks the router initialised.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace kyr::core::mesh_routing {

class NodeGroupError {
 public:
  static NodeGroupError invalid_config(std::string text) { return NodeGroupError(std::move(text)); }
  [[nodiscard]] const std::string& message() const { return text_; }
  // "Invalid group configuration: {}"
  [[nodiscard]] std::string to_string() const;

 private:
  explicit NodeGroupError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct NodeGroupConfig {
  std::uint64_t group_count = 1;
  std::uint64_t replication_factor = 3;
  std::uint64_t virtual_nodes = 0;  // the ring's second parameter
  bool enabled = true;
};

// Sized to the number of groups; placing keys on it is not needed by failover.
class ConsistentHashRing {
 public:
  // "Shard count must be positive" for 0.
  static ResultOf<ConsistentHashRing, NodeGroupError> create(std::uint64_t shard_count, std::uint64_t virtual_nodes);
  [[nodiscard]] std::uint64_t shard_count() const { return shard_count_; }
  [[nodiscard]] std::uint64_t virtual_nodes() const { return virtual_nodes_; }

 private:
  ConsistentHashRing(std::uint64_t shard_count, std::uint64_t virtual_nodes)
      : shard_count_(shard_count), virtual_nodes_(virtual_nodes) {}
  std::uint64_t shard_count_;
  std::uint64_t virtual_nodes_;
};

struct NodeGroup {
  std::set<std::string> members;
};

class NodeGroupRouter {
 public:
  // Refuses a group count of 0 with the ring's message; nothing is built then.
  static ResultOf<std::shared_ptr<NodeGroupRouter>, NodeGroupError> create(NodeGroupConfig config, std::string name);

  // Node i of `node_ids` joins group i mod group_count; then the router is initialised.
  // Refuses a replication factor of 0.
  ResultOf<void, NodeGroupError> assign(const std::vector<std::string>& node_ids);

  // The group's members (a copy); empty for an unknown or unfilled group.
  [[nodiscard]] std::vector<std::string> group_members(std::uint64_t group) const;
  [[nodiscard]] std::set<std::uint64_t> groups_of(const std::string& node_id) const;
  [[nodiscard]] bool initialized() const { return initialized_.load(); }
  [[nodiscard]] const NodeGroupConfig& config() const { return config_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const ConsistentHashRing& ring() const { return ring_; }

  NodeGroupRouter(NodeGroupConfig config, std::string name, ConsistentHashRing ring)
      : config_(config), name_(std::move(name)), ring_(ring) {}

 private:
  const NodeGroupConfig config_;
  const std::string name_;
  const ConsistentHashRing ring_;
  mutable std::shared_mutex mutex_;
  std::map<std::uint64_t, NodeGroup> groups_;
  std::map<std::string, std::set<std::uint64_t>> node_groups_;
  std::atomic<bool> initialized_{false};
};

}  // namespace kyr::core::mesh_routing
