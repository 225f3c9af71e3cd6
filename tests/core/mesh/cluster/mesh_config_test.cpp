/*
 * Runs check_mesh_config over a table of listen addresses, seed peers and TLS material, and
 * compares each verdict with the exact refusal text. Nothing is opened or connected: each case
 * starts from a fresh default configuration and changes only the settings under test.
 */
#include "core/mesh/cluster/mesh_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyr::core::mesh::mesh_config_test {

namespace ip = boost::asio::ip;

TEST(MeshConfigCheck, RefusesPlaintextOffLoopbackAndSeedsWithoutPem) {
  const std::string loopback_only = "mesh TLS can be disabled only on loopback addresses";
  const std::string needs_pem =
      "mesh TLS with seed peers needs the node's CA certificate, certificate and key: set tls_ca_path, tls_cert_path "
      "and tls_key_path (make them with kyr mesh ca and kyr mesh cert)";
  struct Case {
    std::string name;
    bool tls;
    std::string listen;
    std::vector<std::string> seeds;
    int pem_texts;        // how many of CA, certificate and key are given, in that order
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"TLS on, any address", true, "0.0.0.0", {"10.0.0.2"}, 3, ""},
      {"TLS on without seeds makes its own material", true, "0.0.0.0", {}, 0, ""},
      {"seeds without PEM", true, "127.0.0.1", {"127.0.0.2"}, 0, needs_pem},
      {"seeds without the key", true, "127.0.0.1", {"10.0.0.2"}, 2, needs_pem},
      {"loopback without seeds", false, "127.0.0.1", {}, 0, ""},
      {"loopback with loopback seeds", false, "127.0.0.1", {"127.0.0.2", "::1"}, 0, ""},
      {"IPv6 loopback", false, "::1", {}, 0, ""},
      {"IPv4-mapped loopback", false, "::ffff:127.0.0.1", {}, 0, ""},
      {"every address", false, "0.0.0.0", {}, 0, loopback_only},
      {"IPv6 any", false, "::", {}, 0, loopback_only},
      {"a LAN address", false, "192.168.1.10", {}, 0, loopback_only},
      {"one seed off the machine", false, "127.0.0.1", {"127.0.0.2", "10.0.0.2"}, 0, loopback_only},
      {"IPv4-mapped remote seed", false, "127.0.0.1", {"::ffff:10.0.0.2"}, 0, loopback_only},
      {"a host name", false, "localhost", {}, 0, loopback_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = MeshConfig::make("/nonexistent", 7000);
    config.tls_enabled = c.tls;
    config.bind_host = c.listen;
    if (!c.seeds.empty()) {
      // The seed map is optional and stays unset for cases without seeds.
      config.seed_peers.emplace();
      int i = 0;
      for (const auto& seed : c.seeds) (*config.seed_peers)["seed-" + std::to_string(i++)] = {ip::make_address(seed), 7001};
    }
    // One dash is no valid PEM, yet the first case is accepted with it: this check asks only
    // whether the texts are present, not whether they parse.
    const std::vector<std::uint8_t> pem{'-'};
    if (c.pem_texts > 0) config.ca_cert = pem;
    if (c.pem_texts > 1) config.node_cert = pem;
    // A count of 2 therefore gives the CA and the certificate but no key, which must still be
    // refused when there are seeds.
    if (c.pem_texts > 2) config.node_key = pem;
    auto checked = check_mesh_config(config);
    EXPECT_EQ(checked.has_value(), c.refusal.empty());
    if (!checked) {
      EXPECT_EQ(checked.error().to_string(), "Configuration error: " + c.refusal);
    }
  }
}

}  // namespace kyr::core::mesh::mesh_config_test
