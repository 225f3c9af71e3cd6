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
  if (config.tls_enabled) return {};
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
