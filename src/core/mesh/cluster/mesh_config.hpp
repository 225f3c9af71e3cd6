#pragma once
// The mesh's settings as host start-up hands them over.
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/mesh/cluster/mesh_error.hpp"

namespace kyr::core::mesh {

struct MeshConfig {
  // The defaults a fresh configuration has for this data directory and port.
  static MeshConfig make(std::filesystem::path data_dir, std::uint16_t base_port) {
    MeshConfig config;
    config.data_dir = std::move(data_dir);
    config.base_port = base_port;
    return config;
  }

  std::optional<std::uint64_t> election_tick;
  std::optional<std::uint64_t> node_group_count;
  // The first nodes that run Raft; none: every node.
  std::optional<std::uint32_t> control_plane_count;
  std::filesystem::path data_dir;
  // An IP address literal; node i listens on base_port + i.
  std::string bind_host = "127.0.0.1";
  std::uint16_t base_port = 0;
  std::optional<std::string> node_id;
  std::optional<std::vector<std::uint8_t>> ca_cert;
  std::optional<std::vector<std::uint8_t>> node_cert;
  std::optional<std::vector<std::uint8_t>> node_key;
  // Adaptive timing grows the bases with the voter count; fixed timing takes
  // election_timeout_ms and heartbeat_interval_ms as they stand.
  std::uint64_t base_election_timeout_ms = 500;
  std::uint64_t base_heartbeat_ms = 150;
  double timeout_scale = 0.05;
  double max_timeout_factor = 2.0;
  bool adaptive_timeouts = true;
  std::map<std::string, std::string> labels;
  std::uint64_t election_timeout_ms = 1000;
  std::uint64_t heartbeat_interval_ms = 250;
  std::uint64_t change_membership_timeout_ms = 30000;
  std::uint64_t max_storage_bytes = 1073741824;
  bool tls_enabled = true;
  // Node directories under data_dir (true) or under the temporary directory.
  bool persistent_node_dirs = true;
  std::optional<std::map<std::string, boost::asio::ip::tcp::endpoint>> seed_peers;
  std::array<std::uint8_t, 32> master_key{};
  bool transport_only = false;
  std::uint32_t cluster_size = 1;
};

// Settings a node refuses to start with. TLS off is taken only when the listen address
// and every seed are loopback: Configuration "mesh TLS can be disabled only on loopback
// addresses". TLS on with seeds needs all three PEM texts: Configuration "mesh TLS with
// seed peers needs ... set tls_ca_path, tls_cert_path and tls_key_path (make them with
// kyr mesh ca and kyr mesh cert)".
[[nodiscard]] MeshResult<void> check_mesh_config(const MeshConfig& config);

}  // namespace kyr::core::mesh
