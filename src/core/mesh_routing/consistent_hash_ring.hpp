#pragma once
// The node-group ring of a large cluster: which nodes belong to which group. Only the
// assignment the cluster set-up makes is kept here; routing by group comes with the router.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/common/result.hpp"

namespace kyr::core::mesh_routing {

class NodeGroupError {
 public:
  static NodeGroupError invalid_config(std::string text) { return NodeGroupError(std::move(text)); }
  // "Invalid group configuration: {}"
  [[nodiscard]] std::string to_string() const;

 private:
  explicit NodeGroupError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct NodeGroupSettings {
  std::uint64_t group_count = 1;
  std::uint64_t replication_factor = 3;
  std::uint64_t spare_count = 0;
  bool enabled = true;
};

struct NodeGroup {
  std::optional<std::string> leader;
  std::set<std::string> members;
};

class ConsistentHashRing {
 public:
  // group_count must be at least 1.
  ConsistentHashRing(NodeGroupSettings settings, std::string local_node_id);

  // Node i of `node_ids` joins group i mod group_count; missing groups are made.
  ResultOf<void, NodeGroupError> initialize(const std::vector<std::string>& node_ids);

  [[nodiscard]] bool initialized() const { return initialized_.load(); }
  [[nodiscard]] const NodeGroupSettings& settings() const { return settings_; }
  [[nodiscard]] std::map<std::uint64_t, NodeGroup> groups() const;
  [[nodiscard]] std::set<std::uint64_t> groups_of(const std::string& node_id) const;

 private:
  const NodeGroupSettings settings_;
  const std::string local_node_id_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, NodeGroup> groups_;
  std::map<std::string, std::set<std::uint64_t>> node_groups_;
  std::atomic<bool> initialized_{false};
};

}  // namespace kyr::core::mesh_routing
