#pragma once
// The cluster's metrics collector as the admin methods see it: the node counts they
// overwrite and the snapshot they report. The routing area implements it.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace kyr::core::mesh {

class ClusterMetricsCollector {
 public:
  virtual ~ClusterMetricsCollector() = default;
  // Replaces the three counts; the modules-per-node count stays the collector's own.
  virtual void set_node_counts(std::uint64_t healthy, std::uint64_t unhealthy, std::uint64_t total) = 0;
  // How many nodes the cluster's membership holds as this node sees it; none when it
  // cannot tell (no consensus engine).
  [[nodiscard]] virtual std::optional<std::uint64_t> member_count() const { return std::nullopt; }
  // One snapshot of every group with its timestamp.
  [[nodiscard]] virtual nlohmann::json snapshot_json() const = 0;
};

}  // namespace kyr::core::mesh
