#pragma once
// HostMeshCluster: a host's one node of a cluster of processes (a host with seeds). The
// creation makes the node and leaves its start, its routers and the failover tasks to the
// host; the cluster's size and the monitor's timing come from the replicated membership,
// the other members are watched through the node's transport, and only the process whose
// node leads declares failures and lists members.
#include <memory>

#include "core/mesh_routing/mesh_cluster_base.hpp"

namespace kyr::core::mesh_routing {

class HostMeshCluster final : public MeshClusterBase {
 public:
  struct Private;
  HostMeshCluster(mesh::MeshConfig config, MeshClusterOptions options, Private);

  // The members of the Raft configuration this node knows; before that, the nodes of the
  // cluster manager's table.
  [[nodiscard]] std::optional<std::uint32_t> configured_size() const override;

 protected:
  [[nodiscard]] NodeHealthHooks health_hooks(std::chrono::milliseconds failure_timeout) override;
  [[nodiscard]] bool lists_members_here() const override;
  // The monitor is made when the host starts the failover tasks, its node running: it is
  // sized by the membership that node knows by then.
  [[nodiscard]] std::uint32_t member_total() const override;

 private:
  friend boost::asio::awaitable<mesh::MeshResult<std::shared_ptr<HostMeshCluster>>> create_host_cluster(
      mesh::MeshConfig config, MeshClusterOptions options);
};

// Builds the host's cluster: coordinator and its one node, created, stored, not started.
// Configuration failures: a size other than 1 ("A host's cluster holds its one node"), no
// seeds ("A host's cluster needs seed peers"), and those of check_mesh_config.
boost::asio::awaitable<mesh::MeshResult<std::shared_ptr<HostMeshCluster>>> create_host_cluster(mesh::MeshConfig config,
                                                                                              MeshClusterOptions options);

}  // namespace kyr::core::mesh_routing
