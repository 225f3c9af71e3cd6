#pragma once
// Mesh settings for tests on loopback: plaintext, fixed short Raft timeouts and short pauses
// and waits, so a cluster forms in well under a second and a stuck one fails in seconds.
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/mesh/cluster/mesh_node.hpp"
#include "core/mesh/cluster/mesh_config.hpp"
#include "core/mesh_routing/local_mesh_cluster.hpp"

namespace kyr::core::testing {

inline mesh::MeshNodeTimings short_node_timings() {
  using namespace std::chrono_literals;
  mesh::MeshNodeTimings t;
  t.raft_setup_pause = 10ms;
  t.single_leader_wait = 10s;
  t.bootstrap_leader_wait = 10s;
  t.rejoin_leader_wait = 10s;
  t.peer_reachable_wait = 5s;
  t.peer_probe_pause = 20ms;
  t.membership_wait = 20s;
  t.first_join_after = 200ms;
  t.join_every = 500ms;
  t.join_reply_timeout = 2s;
  t.poll = 20ms;
  t.raft_stop_wait = 2s;
  t.shutdown_pause = 5ms;
  return t;
}

// `size` nodes in one process, listening from `base_port` up.
inline mesh::MeshConfig loopback_cluster_config(const std::filesystem::path& data_dir, std::uint16_t base_port,
                                                std::uint32_t size) {
  auto config = mesh::MeshConfig::make(data_dir, base_port);
  config.cluster_size = size;
  config.tls_enabled = false;  // loopback
  config.adaptive_timeouts = false;
  config.election_timeout_ms = 300;
  config.heartbeat_interval_ms = 50;
  config.master_key.fill(7);
  return config;
}

inline mesh_routing::MeshClusterOptions short_cluster_options(Runtime* runtime, const std::filesystem::path& temp_dir) {
  using namespace std::chrono_literals;
  mesh_routing::MeshClusterOptions o;
  o.runtime = runtime;
  o.node_timings = short_node_timings();
  auto& t = o.timings;
  t.node_creation_pause = 1ms;
  t.before_bootstrap_start = 10ms;
  t.after_followers = 10ms;
  t.after_workers = 10ms;
  t.after_all_starts = 10ms;
  t.formation_skipped_pause = 10ms;
  t.control_plane_start_limit = 30s;
  t.worker_start_limit = 30s;
  t.formation_wait = 20s;
  t.formation_poll = 20ms;
  t.node_health_period = 50ms;
  o.temp_dir = temp_dir;
  std::filesystem::create_directories(temp_dir);
  return o;
}

}  // namespace kyr::core::testing
