#pragma once
// An in-process certificate authority for the mesh TLS tests, made by the mesh's own
// certificate code: a fresh CA and node certificates it signs, with the node's names,
// other names, none, or already expired. Everything lives in memory as PEM texts.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mesh/tls/mesh_certificates.hpp"
#include "core/mesh/transport/handshake.hpp"
#include "core/mesh/transport/tls_config.hpp"

namespace kyr::test {

class TestCa {
 public:
  struct Options {
    // The names the certificate carries; empty for none.
    std::vector<std::string> dns_names;
    bool expired = false;
  };

  explicit TestCa(const std::string& common_name = "Kyr Test Mesh CA") {
    auto profile = core::mesh::mesh_ca_profile();
    profile.common_name = common_name;
    ca_ = must(core::mesh::sign_certificate(profile, nullptr));
  }

  [[nodiscard]] std::string ca_pem() const { return ca_.cert_pem; }
  [[nodiscard]] const core::mesh::CertifiedKey& ca() const { return ca_; }

  // A node certificate naming `node_id` as the mesh expects.
  [[nodiscard]] core::mesh::TlsMaterial node(const std::string& node_id) const {
    const auto issued = must(core::mesh::issue_node_certificate(ca_, node_id));
    return core::mesh::TlsMaterial{ca_pem(), issued.cert_pem, issued.key_pem};
  }

  [[nodiscard]] core::mesh::TlsMaterial issue(const Options& options) const {
    using namespace std::chrono_literals;
    const auto now = std::chrono::system_clock::now();
    core::mesh::CertificateProfile profile{"KYR Mesh Node", options.dns_names, false, now - 1h, now + 24h * 30};
    if (options.expired) {
      profile.not_before = now - 2h;
      profile.not_after = now - 1h;
    }
    const auto issued = must(core::mesh::sign_certificate(profile, &ca_));
    return core::mesh::TlsMaterial{ca_pem(), issued.cert_pem, issued.key_pem};
  }

 private:
  template <class T>
  static T must(core::mesh::TransportResult<T> made) {
    if (!made) throw std::runtime_error(made.error().to_string());
    return std::move(*made);
  }

  core::mesh::CertifiedKey ca_;
};

}  // namespace kyr::test
