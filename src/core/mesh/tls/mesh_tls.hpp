#pragma once
// The TLS configurations a mesh node's transport is given: one for accepting, one for
// connecting, both mutual TLS over the mesh CA only.
#include <string_view>

#include "core/mesh/tls/mesh_certificates.hpp"
#include "core/mesh/transport/tls_config.hpp"
#include "core/mesh/transport/transport_error.hpp"

namespace kyr::core::mesh {

struct MeshTlsConfigs {
  TlsContext client_config;
  TlsContext server_config;
};

// From PEM texts (see tls_client_config and tls_server_config for the readers and their
// failures). The leaf certificate must name `node_id`, else Tls
// "certificate does not name node {}": a node never presents another node's certificate.
[[nodiscard]] TransportResult<MeshTlsConfigs> build_tls_configs(std::string_view ca_cert_pem,
                                                                std::string_view node_cert_pem,
                                                                std::string_view node_key_pem,
                                                                std::string_view node_id);

// The same from certificates made by this process: their objects serve while `ca`
// still holds the certificate text and `node` both texts they were made with; otherwise
// the texts are read as above.
[[nodiscard]] TransportResult<MeshTlsConfigs> build_tls_configs(const CertifiedKey& ca, const CertifiedKey& node,
                                                                std::string_view node_id);

// A fresh CA of its own and a certificate for `node_id`: serves a node without peers
// only, since nothing else trusts that CA.
[[nodiscard]] TransportResult<MeshTlsConfigs> generate_mesh_certificates(std::string_view node_id);

}  // namespace kyr::core::mesh
