#pragma once
// The mesh's certificates: a CA and the node certificates it signs. Every key is a fresh
// ECDSA P-256 key signed with SHA-256; certificates are X.509 v3 with a single UTF-8
// common name, a serial made of the first 20 bytes of the SHA-256 of the public point
// (top bit clear), and subject alternative names (IP literals as IP entries). No key
// usage extensions: the mesh CA is the only trust root, and names bind nodes.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/mesh/transport/transport_error.hpp"

namespace kyr::core::mesh {

inline constexpr std::string_view kMeshCaDnsName = "ca.kyr.internal";
inline constexpr int kCaValidityDays = 3650;
inline constexpr int kNodeValidityDays = 365;
// `--days` beyond this is refused: a mesh certificate is not forever.
inline constexpr int kMaxValidityDays = 36500;

struct CertificateObjects;

// A certificate and its key, both PEM (the key PKCS#8); made here, also as objects (used
// only while the texts are still the ones made).
struct CertifiedKey {
  std::string cert_pem;
  std::string key_pem;
  std::shared_ptr<const CertificateObjects> objects;
};

struct CertificateProfile {
  std::string common_name;
  std::vector<std::string> alt_names;
  bool is_ca = false;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

// From now for `days` days.
[[nodiscard]] CertificateProfile mesh_ca_profile(int days = kCaValidityDays);
// Names "{node-id}.node.kyr.internal", "localhost" and 127.0.0.1.
[[nodiscard]] CertificateProfile mesh_node_profile(std::string_view node_id, int days = kNodeValidityDays);

// A new key and its certificate, signed by `issuer` or (null) by itself. Tls failures:
// "Failed to generate key: {}", "Failed to create issuer: {}",
// "Failed to sign certificate: {}".
[[nodiscard]] TransportResult<CertifiedKey> sign_certificate(const CertificateProfile& profile,
                                                             const CertifiedKey* issuer);

// A new mesh CA valid for `days` days.
[[nodiscard]] TransportResult<CertifiedKey> generate_mesh_ca(int days = kCaValidityDays);

// A new certificate for `node_id` signed by `ca`, valid for `days` days. Refused for a
// node id that is not one ("Failed to create node params: {}"), a CA whose key does not
// match or that is no CA ("Failed to create issuer: {}").
[[nodiscard]] TransportResult<CertifiedKey> issue_node_certificate(const CertifiedKey& ca, std::string_view node_id,
                                                                   int days = kNodeValidityDays);

}  // namespace kyr::core::mesh
