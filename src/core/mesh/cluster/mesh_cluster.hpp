#pragma once
// The cluster of mesh nodes a host takes part in, as the host's start-up and shutdown
// see it. Only the forced stop and the node queries of deployment are declared so far;
// the mesh builds the cluster itself.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kyr::core::mesh {

// A cluster node as deployment checks see it: id, labels and state (3: active).
struct ClusterNodeRecord {
  std::string node_id;
  std::map<std::string, std::string> labels;
  std::uint8_t state = 3;
};

class MeshCluster {
 public:
  virtual ~MeshCluster() = default;
  // The cluster's first node; none when the cluster manager holds none. Default: none.
  virtual boost::asio::awaitable<std::optional<ClusterNodeRecord>> first_node() { co_return std::nullopt; }
  // Every node of the cluster manager's table. Default: none.
  virtual boost::asio::awaitable<std::vector<ClusterNodeRecord>> node_records() { co_return std::vector<ClusterNodeRecord>{}; }
  // Cancels the cluster's background work without waiting for it. Never fails, never
  // blocks; safe from any thread.
  virtual void force_shutdown() = 0;
};

}  // namespace kyr::core::mesh
