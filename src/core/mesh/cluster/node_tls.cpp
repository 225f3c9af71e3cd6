/*
 * Names the nodes of a process and pairs each name, in order, with TLS material. Either one
 * configured certificate is shared by all nodes, or each gets its own, signed by a CA generated
 * during the call.
 */
#include "core/mesh/cluster/node_tls.hpp"

#include <fmt/format.h>

#include "core/mesh/tls/mesh_certificates.hpp"

namespace kyr::core::mesh {

std::vector<std::string> derive_node_ids(const MeshConfig& config) {
  std::vector<std::string> ids;
  ids.reserve(config.cluster_size);
  for (std::uint32_t i = 0; i < config.cluster_size; ++i) {
    // With node_id "edge" and a cluster of 3 this gives edge-0, edge-1 and edge-2; a cluster of 0
    // gives an empty list.
    if (!config.node_id) {
      ids.push_back(fmt::format("node-{}", i));
    } else if (config.cluster_size == 1) {
      ids.push_back(*config.node_id);
    } else {
      ids.push_back(fmt::format("{}-{}", *config.node_id, i));
    }
  }
  return ids;
}

MeshResult<std::vector<NodeTlsMaterial>> derive_node_tls(const MeshConfig& config) {
  const auto ids = derive_node_ids(config);
  std::vector<NodeTlsMaterial> out;
  out.reserve(ids.size());
  const auto text = [](const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
  // A partial set, say a certificate without its key, is ignored and a CA is generated instead.
  if (config.ca_cert && config.node_cert && config.node_key) {
    for (const auto& id : ids) {
      out.push_back({id, text(*config.ca_cert), text(*config.node_cert), text(*config.node_key), nullptr, nullptr});
    }
    return out;
  }
  auto ca = generate_mesh_ca();
  if (!ca) return std::unexpected(MeshError::configuration("Failed to create shared test CA: " + ca.error().to_string()));
  for (const auto& id : ids) {
    auto node = issue_node_certificate(*ca, id);
    if (!node) {
      return std::unexpected(MeshError::configuration("Failed to create node certificate: " + node.error().to_string()));
    }
    // The CA's text and objects are copied because the next node needs them too; the node's own
    // are moved.
    out.push_back({id, ca->cert_pem, std::move(node->cert_pem), std::move(node->key_pem), ca->objects,
                   std::move(node->objects)});
  }
  return out;
}

}  // namespace kyr::core::mesh
