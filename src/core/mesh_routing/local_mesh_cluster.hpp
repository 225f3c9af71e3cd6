#pragma once
// LocalMeshCluster: a cluster of N nodes in this process. It derives the nodes from the
// mesh configuration, creates and starts them in phases (bootstrap, followers, workers),
// waits for the cluster's formation, restores the module table from the coordinator
// database and runs the on-ready pass and the background tasks from its creation on.
#include <memory>

#include "core/mesh_routing/mesh_cluster_base.hpp"

namespace kyr::core::mesh_routing {

class LocalMeshCluster final : public MeshClusterBase {
 public:
  struct Private;
  LocalMeshCluster(mesh::MeshConfig config, MeshClusterOptions options, Private);

  [[nodiscard]] std::optional<std::uint32_t> configured_size() const override { return config_.cluster_size; }

  // Rebuilds the instance table from the coordinator database's modules.
  boost::asio::awaitable<mesh::MeshResult<void>> load_persisted_modules();
  // Every coordinator runtime's on-ready pass; Configuration "on_ready() failed for some
  // modules: {}" naming each failing runtime.
  boost::asio::awaitable<mesh::MeshResult<void>> invoke_on_ready_all();

 protected:
  [[nodiscard]] NodeHealthHooks health_hooks(std::chrono::milliseconds failure_timeout) override;
  [[nodiscard]] bool lists_members_here() const override { return true; }
  [[nodiscard]] std::function<boost::asio::awaitable<void>(ModuleId, std::string)> placed_hook() override;
  [[nodiscard]] std::uint32_t member_total() const override { return config_.cluster_size; }

 private:
  friend boost::asio::awaitable<mesh::MeshResult<std::shared_ptr<LocalMeshCluster>>> create_cluster(
      mesh::MeshConfig config, MeshClusterOptions options);

  // Creates and starts every node, waits for the formation, then the routers and groups.
  boost::asio::awaitable<mesh::MeshResult<void>> initialize_real_nodes();
  boost::asio::awaitable<mesh::MeshResult<void>> init_coordinator_router();
  // The rest of the creation once the coordinator and the monitor exist.
  boost::asio::awaitable<mesh::MeshResult<void>> finish_creation();
};

// Builds the cluster: coordinator, health monitor, node set-up, coordinator router, the
// restored instances, the on-ready pass and the background tasks. A cluster in one
// process has no seeds: Configuration "An in-process cluster takes no seed peers".
boost::asio::awaitable<mesh::MeshResult<std::shared_ptr<LocalMeshCluster>>> create_cluster(mesh::MeshConfig config,
                                                                                          MeshClusterOptions options);

// The factory the host is given: with seeds its one node of a cluster of processes
// (HostMeshCluster), else a cluster of its nodes in the process. Settings no node may
// start with are refused first (check_mesh_config).
[[nodiscard]] mesh::MeshClusterFactory local_cluster_factory(MeshClusterOptions options);

}  // namespace kyr::core::mesh_routing
