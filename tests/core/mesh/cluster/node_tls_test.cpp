/*
 * Checks how a cluster configuration turns into node ids and how each id gets its TLS material.
 * Certificates, key and CA are either copied from the configuration or generated, and generated
 * ones are proved by feeding them to the TLS configuration builder under the right and the wrong
 * node name. No test needs the data directory to exist.
 */
#include "core/mesh/cluster/node_tls.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/mesh/tls/mesh_tls.hpp"

namespace kyr::core::mesh::node_tls_test {

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(NodeTls, NodeIdsFollowTheConfiguration) {
  struct Case {
    std::optional<std::string> node_id;
    std::uint32_t size;
    std::vector<std::string> ids;
  };
  // A single node keeps a configured id bare, while larger clusters append an index from 0.
  // Without a configured id the base is "node" and the index is added even for one node.
  const std::vector<Case> cases = {
      {"alpha", 1, {"alpha"}},
      {"alpha", 3, {"alpha-0", "alpha-1", "alpha-2"}},
      {std::nullopt, 3, {"node-0", "node-1", "node-2"}},
      {std::nullopt, 1, {"node-0"}},
  };
  for (const auto& c : cases) {
    auto config = MeshConfig::make("/nonexistent", 7000);
    config.node_id = c.node_id;
    config.cluster_size = c.size;
    EXPECT_EQ(derive_node_ids(config), c.ids);
  }
}

// Each generated certificate names its own node under the one shared CA; none
// serves another node of the set.
TEST(NodeTls, GeneratedMaterialNamesEachNode) {
  auto config = MeshConfig::make("/nonexistent", 7000);
  config.node_id = "alpha";
  config.cluster_size = 2;
  // Two of the three texts are not material: a CA is made.
  config.ca_cert = bytes("unused");
  config.node_key = bytes("unused");
  const auto derived = derive_node_tls(config);
  ASSERT_TRUE(derived) << derived.error().to_string();
  ASSERT_EQ(derived->size(), 2u);
  const auto& a = (*derived)[0];
  const auto& b = (*derived)[1];
  EXPECT_EQ(a.node_id, "alpha-0");
  EXPECT_EQ(a.ca_cert_pem, b.ca_cert_pem);
  // A partly configured set is replaced as a whole, so the configured CA text must not show up in
  // the result.
  EXPECT_NE(a.ca_cert_pem, "unused");
  EXPECT_TRUE(build_tls_configs(a.ca_cert_pem, a.node_cert_pem, a.node_key_pem, "alpha-0"));
  EXPECT_TRUE(build_tls_configs(b.ca_cert_pem, b.node_cert_pem, b.node_key_pem, "alpha-1"));
  // CA, certificate and key belong together here; the other node's name alone causes the refusal.
  EXPECT_FALSE(build_tls_configs(a.ca_cert_pem, a.node_cert_pem, a.node_key_pem, "alpha-1"));
}

TEST(NodeTls, ConfiguredMaterialIsCopiedAndIdsThatCannotBeNamedFail) {
  auto config = MeshConfig::make("/nonexistent", 7000);
  config.cluster_size = 2;
  config.ca_cert = bytes("ca");
  config.node_cert = bytes("cert");
  config.node_key = bytes("key");
  const auto copied = derive_node_tls(config);
  ASSERT_TRUE(copied);
  for (const auto& m : *copied) {
    // The texts are not PEM, so this also shows that configured material is passed on without
    // being parsed, the same for both nodes.
    EXPECT_EQ(m.ca_cert_pem + m.node_cert_pem + m.node_key_pem, "cacertkey");
  }

  auto long_ids = MeshConfig::make("/nonexistent", 7000);
  // 62 characters would still fit a 63-character label; the index suffix of a two-node cluster
  // takes it over the limit.
  long_ids.node_id = std::string(62, 'a');
  long_ids.cluster_size = 2;  // "{id}-0" is 64 bytes
  const auto refused = derive_node_tls(long_ids);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "Configuration error: Failed to create node certificate: TLS error: Failed to create node params: Node ID"))
      << refused.error().to_string();
}

}  // namespace kyr::core::mesh::node_tls_test
