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
  static MeshConfig make(std::filesystem::path data_dir, std::uint16_t port) {
    MeshConfig config;
    config.data_dir = std::move(data_dir);
    config.port = port;
    return config;
  }

  std::optional<std::uint64_t> election_tick;
  std::filesystem::path data_dir;
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<std::string> node_id;
  std::optional<std::vector<std::uint8_t>> ca_cert;
  std::optional<std::vector<std::uint8_t>> node_cert;
  std::optional<std::vector<std::uint8_t>> node_key;
  std::map<std::string, std::string> labels;
  std::uint64_t heartbeat_interval_ms = 250;
  bool tls_enabled = true;
  std::optional<std::map<std::string, boost::asio::ip::tcp::endpoint>> seed_peers;
  std::array<std::uint8_t, 32> master_key{};
  bool transport_only = false;
  std::uint32_t cluster_size = 1;
};

// Settings a node refuses to start with. TLS off is taken only when the listen address
// and every seed are loopback: Configuration "mesh TLS can be disabled only on loopback
// addresses".
[[nodiscard]] MeshResult<void> check_mesh_config(const MeshConfig& config);

}  // namespace kyr::core::mesh
