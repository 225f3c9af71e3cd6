/*
 * Turns a CA and a node certificate into a pair of TLS configurations, and refuses the pair if the
 * leaf does not name the node. The text overload decodes PEM; the CertifiedKey overload reuses
 * live objects while they match their texts and falls back to the text one otherwise.
 * generate_mesh_certificates feeds the second with a CA and node certificate made on the spot.
 */
#include "core/mesh/tls/mesh_tls.hpp"

#include <fmt/format.h>

#include "core/mesh/tls/mesh_certificates.hpp"
#include "core/mesh/tls/pem.hpp"

namespace kyr::core::mesh {

TransportResult<MeshTlsConfigs> build_tls_configs(std::string_view ca_cert_pem, std::string_view node_cert_pem,
                                                  std::string_view node_key_pem, std::string_view node_id) {
  const TlsMaterial material{std::string(ca_cert_pem), std::string(node_cert_pem), std::string(node_key_pem)};
  auto configs = tls_configs(material);
  if (!configs) return std::unexpected(configs.error());
  // Both configurations read the chain already, so a leaf is there.
  auto chain = read_certificates(node_cert_pem);
  // The first certificate is the leaf. A chain that fails to read here gets the same error as a
  // wrong name.
  if (!chain || chain->empty() || !certificate_names_node(chain->front().get(), node_id)) {
    return std::unexpected(TransportError::tls(fmt::format("certificate does not name node {}", node_id)));
  }
  return MeshTlsConfigs{std::move(configs->client), std::move(configs->server)};
}

TransportResult<MeshTlsConfigs> build_tls_configs(const CertifiedKey& ca, const CertifiedKey& node,
                                                  std::string_view node_id) {
  // Of the CA only the certificate text is compared, as its key plays no part in a TLS
  // configuration; the node needs both.
  const bool made_here = ca.objects && ca.objects->cert_pem == ca.cert_pem && node.objects &&
                         node.objects->made_of(node.cert_pem, node.key_pem);
  if (!made_here) return build_tls_configs(ca.cert_pem, node.cert_pem, node.key_pem, node_id);
  auto configs = tls_configs(ca.objects->cert.get(), node.objects->cert.get(), node.objects->key.get());
  if (!configs) return std::unexpected(configs.error());
  if (!certificate_names_node(node.objects->cert.get(), node_id)) {
    return std::unexpected(TransportError::tls(fmt::format("certificate does not name node {}", node_id)));
  }
  return MeshTlsConfigs{std::move(configs->client), std::move(configs->server)};
}

TransportResult<MeshTlsConfigs> generate_mesh_certificates(std::string_view node_id) {
  auto ca = generate_mesh_ca();
  if (!ca) return std::unexpected(ca.error());
  auto node = issue_node_certificate(*ca, node_id);
  if (!node) return std::unexpected(node.error());
  // The CA and its key go out of scope here, so no second node can be signed by it later.
  return build_tls_configs(*ca, *node, node_id);
}

}  // namespace kyr::core::mesh
