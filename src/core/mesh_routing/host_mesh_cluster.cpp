#include "core/mesh_routing/host_mesh_cluster.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/async/pause.hpp"
#include "core/async/race.hpp"
#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"
#include "core/mesh/cluster/mesh_config.hpp"
#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/transport/capnp_transport.hpp"

namespace kyr::core::mesh_routing {

using mesh::MeshError;
using mesh::MeshResult;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kTarget = "kyr_core::mesh::runtime_mesh";

// With seeds the table's leader is whoever led when this host joined; the Raft engine
// of this process's node knows who leads now.
bool raft_leads_here(const mesh::ClusterManager& manager) {
  for (const auto& node : manager.all_nodes()) {
    auto engine = node->raft();
    if (engine && engine->metrics().leader_id == mesh::raft_node_id_of(node->id())) return true;
  }
  return false;
}

// A node of another process is asked through this process's node: a `__ping` service
// request, which any reply answers (an error reply too: the node is alive). No reply
// within `limit`: not seen.
boost::asio::awaitable<bool> ping_node(std::shared_ptr<mesh::ClusterManager> manager, std::shared_ptr<Clock> clock,
                                       std::string node_id, std::chrono::milliseconds limit) {
  std::shared_ptr<mesh::MeshTransport> transport;
  for (const auto& node : manager->all_nodes()) {
    if (node->id() == node_id) co_return node_runs(*node);
    if (!transport) transport = node->capnp_transport();
  }
  if (!transport) co_return false;
  // A probe: the transport's breaker may still hold the node down from before a restart.
  mesh::ServiceRequest request{std::string(mesh::kPingService), Uuid::new_v4().to_string(), {}};
  auto sent = co_await race(transport->probe_mesh_message(node_id, mesh::MeshMessage{std::move(request)}, limit),
                            clock->sleep_until(clock->now() + limit));
  co_return sent.index() == 0 && std::get<0>(sent).has_value();
}

// The members this process's nodes know of that run elsewhere go into the table.
void track_peers(mesh::ClusterManager& manager) {
  for (const auto& node : manager.all_nodes()) {
    for (const auto& peer : node->peer_list()) manager.track_peer(peer);
  }
}

}  // namespace

struct HostMeshCluster::Private {};

HostMeshCluster::HostMeshCluster(mesh::MeshConfig config, MeshClusterOptions options, Private)
    : MeshClusterBase(std::move(config), std::move(options)) {}

std::optional<std::uint32_t> HostMeshCluster::configured_size() const {
  const auto clamp = [](std::size_t count) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
  };
  if (auto node = first_real_node()) {
    if (const auto m = node->engine_metrics(); m && !m->configuration.empty()) return clamp(m->configuration.size());
  }
  // A worker runs no engine: the members its table knows.
  const auto table = cluster_manager_->nodes_snapshot();
  if (table.empty()) return std::nullopt;
  return clamp(table.size());
}

std::uint32_t HostMeshCluster::member_total() const { return std::max<std::uint32_t>(configured_size().value_or(1), 1); }

NodeHealthHooks HostMeshCluster::health_hooks(milliseconds failure_timeout) {
  NodeHealthHooks hooks;
  // The other members run in other processes: watched through the transport, and only
  // the process whose node leads declares them failed.
  hooks.is_leader = [manager = cluster_manager_] { return raft_leads_here(*manager); };
  // Members met after start-up are listed active in the registry too (by the leader):
  // a failover re-places only onto nodes the registry lists.
  hooks.refresh_members = [manager = cluster_manager_, weak = weak_from_this()] {
    track_peers(*manager);
    if (auto cluster = weak.lock(); cluster && raft_leads_here(*manager)) {
      static_cast<HostMeshCluster&>(*cluster).spawn_list_nodes_active();
    }
  };
  hooks.ping = [manager = cluster_manager_, clock = clock_, limit = failure_timeout](std::string node_id) {
    return ping_node(manager, clock, std::move(node_id), limit);
  };
  return hooks;
}

// The table's leader is the one from when this host joined; Raft knows who leads now.
bool HostMeshCluster::lists_members_here() const { return raft_leads_here(*cluster_manager_); }

boost::asio::awaitable<MeshResult<std::shared_ptr<HostMeshCluster>>> create_host_cluster(mesh::MeshConfig config,
                                                                                        MeshClusterOptions options) {
  KYR_LOG_DEBUG(kTarget, ">>> MeshCluster::create_cluster() ENTERED with cluster_size=1");
  if (options.runtime == nullptr) {
    co_return std::unexpected(MeshError::configuration("Mesh cluster needs a run time"));
  }
  if (config.cluster_size != 1) co_return std::unexpected(MeshError::configuration("A host's cluster holds its one node"));
  if (!config.seed_peers || config.seed_peers->empty()) {
    co_return std::unexpected(MeshError::configuration("A host's cluster needs seed peers"));
  }
  if (auto checked = mesh::check_mesh_config(config); !checked) co_return std::unexpected(std::move(checked.error()));
  auto cluster = std::make_shared<HostMeshCluster>(config, options, HostMeshCluster::Private{});
  auto& self = *cluster;
  self.cluster_manager_ = std::make_shared<mesh::ClusterManager>(config);

  HostMeshCluster::CreationCleanup cleanup{cluster.get()};
  if (auto built = co_await self.build_coordinator(true); !built) co_return std::unexpected(std::move(built.error()));

  KYR_LOG_INFO(kTarget, fmt::format("Multi-process deployment detected: {} external seed peers configured",
                                    config.seed_peers->size()));
  auto created = co_await self.create_nodes();
  if (!created || created->empty()) {
    co_await self.undo_creation();
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return std::unexpected(MeshError::configuration("Mesh cluster has no nodes after creation"));
  }
  const auto node = created->front();
  // The host starts its node with the peer list of its seeds and its bootstrap setting.
  KYR_LOG_INFO(kTarget, "Phase 1: Deferring Raft initialization for multi-process deployment (seed_peers configured)");
  KYR_LOG_INFO(kTarget, fmt::format("Node {} will be initialized by kyr-host with peer list from --seeds and --bootstrap flag",
                                    node->id()));
  self.cluster_manager_->store_node(node);
  KYR_LOG_INFO(kTarget, "Single node joining existing cluster via seed peers, skipping formation wait");
  co_await pause(self.options_.timings.formation_skipped_pause);
  self.feed_metrics();
  KYR_LOG_INFO(kTarget, "Multi-process deployment: returning early - kyr-host will complete initialization");
  cleanup.armed = false;
  co_return cluster;
}

}  // namespace kyr::core::mesh_routing
