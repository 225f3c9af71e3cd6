#pragma once
// The node ids of a process's nodes and the TLS material each is given: the operator's
// PEM texts when all three are configured, else one CA made for this process that signs
// a certificate naming each node.
#include <memory>
#include <string>
#include <vector>

#include "core/mesh/cluster/mesh_config.hpp"
#include "core/mesh/cluster/mesh_error.hpp"

namespace kyr::core::mesh {

struct CertificateObjects;

// node_id alone for one node; "{node_id}-{i}" for several; "node-{i}" without node_id.
[[nodiscard]] std::vector<std::string> derive_node_ids(const MeshConfig& config);

struct NodeTlsMaterial {
  std::string node_id;
  std::string ca_cert_pem;
  std::string node_cert_pem;
  std::string node_key_pem;
  // Set when this process made the certificates (see CertifiedKey).
  std::shared_ptr<const CertificateObjects> ca_objects;
  std::shared_ptr<const CertificateObjects> node_objects;
};

// One entry per node of derive_node_ids, in order. Configuration failures:
// "Failed to create shared test CA: {}", "Failed to create node certificate: {}".
[[nodiscard]] MeshResult<std::vector<NodeTlsMaterial>> derive_node_tls(const MeshConfig& config);

}  // namespace kyr::core::mesh
