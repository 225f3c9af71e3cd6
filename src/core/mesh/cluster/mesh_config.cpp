#include "core/mesh/cluster/mesh_config.hpp"

namespace kyr::core::mesh {

namespace {

namespace ip = boost::asio::ip;

bool is_loopback(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

}  // namespace

MeshResult<void> check_mesh_config(const MeshConfig& config) {
  if (config.tls_enabled) {
    // Peers in other processes trust only the operator's CA: a CA made here would leave
    // the node waiting for a cluster that refuses every handshake.
    const bool seeded = config.seed_peers && !config.seed_peers->empty();
    if (seeded && (!config.ca_cert || !config.node_cert || !config.node_key)) {
      return std::unexpected(MeshError::configuration(
          "mesh TLS with seed peers needs the node's CA certificate, certificate and key: set tls_ca_path, "
          "tls_cert_path and tls_key_path (make them with kyr mesh ca and kyr mesh cert)"));
    }
    return {};
  }
  boost::system::error_code ec;
  const auto listen = ip::make_address(config.bind_host, ec);
  bool loopback = !ec && is_loopback(listen);
  if (config.seed_peers) {
    for (const auto& [id, endpoint] : *config.seed_peers) loopback = loopback && is_loopback(endpoint.address());
  }
  if (!loopback) {
    return std::unexpected(MeshError::configuration("mesh TLS can be disabled only on loopback addresses"));
  }
  return {};
}

}  // namespace kyr::core::mesh
