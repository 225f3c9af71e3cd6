/*
 * Exercises the step that turns one MeshConfig into a configuration for each node of the cluster,
 * along with the timing rule it applies. Most tests are tables: each row edits a fresh config,
 * calls derive_node_configs or node_timing, and compares the result or the start of the error
 * text. Rows share no state, so one can be added or reordered freely. Layout cases use fixed
 * certificate bytes, while the generation and refusal cases leave the material incomplete so that
 * certificates are really made.
 */
#include "core/mesh/cluster/mesh_node_configs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kyr::core::mesh::mesh_node_configs_test {

// Keeps the order of the endpoints, so comparing the result with an expected list also checks the
// order of the peers.
std::vector<std::uint16_t> ports(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints) {
  std::vector<std::uint16_t> out;
  for (const auto& e : endpoints) out.push_back(e.port());
  return out;
}

// Fixed material keeps the layout cases free of key generation.
MeshConfig plain(std::uint32_t size) {
  auto config = MeshConfig::make("/data", 7000);
  config.cluster_size = size;
  // All three fields have to be set, since a partial set makes the derivation generate
  // certificates instead. The bytes are not real PEM, which works because the derivation passes
  // them on without parsing them.
  config.ca_cert = std::vector<std::uint8_t>{'c', 'a'};
  config.node_cert = std::vector<std::uint8_t>{'c', 'r', 't'};
  config.node_key = std::vector<std::uint8_t>{'k', 'e', 'y'};
  return config;
}

// Node i listens on base_port + i, and its peers are the other voters only. With one voter and two
// workers, alpha-1 lists just 7000 and alpha-0 lists nobody, so workers appear in no peer list. A
// cluster of one uses the configured id as it stands; larger ones append "-0", "-1" and so on,
// with "node" as the prefix when no id is given.
TEST(MeshNodeConfigs, IdsAddressesPeersAndWorkers) {
  struct Node {
    std::string id;
    std::uint16_t port;
    std::vector<std::uint16_t> peers;
    bool worker;
  };
  struct Case {
    const char* name;
    std::uint32_t size;
    std::optional<std::string> node_id;
    // Unset makes every node a voter, as the wrapping case shows: both of its nodes list each
    // other and neither is a worker.
    std::optional<std::uint32_t> control_plane;
    std::uint16_t base_port;
    std::vector<Node> nodes;
  };
  // Ports are 16 bits wide, so in the last row 65535 + 1 becomes 0 and the derivation still
  // succeeds.
  const std::vector<Case> cases = {
      {"one named node", 1, "alpha", std::nullopt, 7000, {{"alpha", 7000, {}, false}}},
      {"a single node is a voter whatever the count", 1, std::nullopt, 0u, 7000, {{"node-0", 7000, {}, false}}},
      {"all voters",
       3,
       std::nullopt,
       3u,
       7000,
       {{"node-0", 7000, {7001, 7002}, false}, {"node-1", 7001, {7000, 7002}, false}, {"node-2", 7002, {7000, 7001}, false}}},
      {"one voter, two workers",
       3,
       "alpha",
       1u,
       7000,
       {{"alpha-0", 7000, {}, false}, {"alpha-1", 7001, {7000}, true}, {"alpha-2", 7002, {7000}, true}}},
      {"ports wrap past 65535", 2, std::nullopt, std::nullopt, 65535, {{"node-0", 65535, {0}, false}, {"node-1", 0, {65535}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = plain(c.size);
    config.node_id = c.node_id;
    config.control_plane_count = c.control_plane;
    config.base_port = c.base_port;
    config.bind_host = "127.0.0.2";
    const auto derived = derive_node_configs(config);
    ASSERT_TRUE(derived) << derived.error().to_string();
    // Fatal on purpose: the loop below indexes the derived nodes by the length of the expected
    // list.
    ASSERT_EQ(derived->size(), c.nodes.size());
    for (std::size_t i = 0; i < c.nodes.size(); ++i) {
      const auto& got = (*derived)[i];
      EXPECT_EQ(got.node_id, c.nodes[i].id);
      EXPECT_EQ(got.listen_addr.address().to_string(), "127.0.0.2");
      EXPECT_EQ(got.listen_addr.port(), c.nodes[i].port);
      EXPECT_EQ(ports(got.peers), c.nodes[i].peers) << "node " << i;
      EXPECT_EQ(got.is_worker, c.nodes[i].worker) << "node " << i;
    }
  }
}

// The expected factor is 1 + scale * log2(voters), held to at most 2, and the product is cut to
// whole milliseconds. Two voters give 1.05, so 500 becomes 525 and 150 becomes 157 (from 157.5);
// four give 1.1, so 550 and 165. A factor below zero, here 1 - 10 = -9, yields 0. With adaptation
// off the result is 1000 and 250, whatever the bases are.
TEST(MeshNodeConfigs, TimingAdaptsToTheVoters) {
  // Multiplied by 1.05 this no longer fits 64 bits, and converting such a double to an integer is
  // undefined in C++, so the result has to be clamped before the conversion.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t voters;
    bool adaptive;
    double scale;
    // The heartbeat base is not varied and stays at the 150 that MeshConfig::make sets, which is
    // why the saturating row still expects 157.
    std::uint64_t base_election;
    NodeTiming want;
  };
  const std::vector<Case> cases = {
      {"one voter takes the bases", 1, true, 0.05, 500, {500, 150}},
      {"two", 2, true, 0.05, 500, {525, 157}},
      {"four", 4, true, 0.05, 500, {550, 165}},
      {"about 2^20 reaches the cap", 1u << 20, true, 0.05, 500, {1000, 300}},
      {"a factor that is no number takes the cap", 2, true, std::nan(""), 500, {1000, 300}},
      {"a negative factor gives 0", 2, true, -10.0, 500, {0, 0}},
      {"beyond the range saturates", 2, true, 0.05, kMax, {kMax, 157}},
      {"fixed timing", 4, false, 0.05, 500, {1000, 250}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = MeshConfig::make("/data", 7000);
    config.adaptive_timeouts = c.adaptive;
    config.timeout_scale = c.scale;
    config.base_election_timeout_ms = c.base_election;
    EXPECT_EQ(node_timing(config, c.voters), c.want);
  }

  // Workers are no voters: one voter and three workers time as a single node, and
  // every node of the derivation gets the same timing.
  auto config = plain(4);
  // Were the cluster size of 4 used in place of the voter count, the nodes would get 550 and 165.
  config.control_plane_count = 1;
  const auto derived = derive_node_configs(config);
  ASSERT_TRUE(derived) << derived.error().to_string();
  for (const auto& node : *derived) {
    EXPECT_EQ(node.election_timeout_ms, 500u);
    EXPECT_EQ(node.heartbeat_interval_ms, 150u);
  }
}

TEST(MeshNodeConfigs, DirectoriesCertificatePathsAndCopiedSettings) {
  auto config = plain(2);
  config.election_tick = 7;
  config.labels = {{"zone", "a"}};
  config.change_membership_timeout_ms = 1234;
  config.max_storage_bytes = 99;
  config.master_key[0] = 0x5a;
  config.transport_only = true;
  // The stamp and the temporary root are arguments, which makes the paths predictable. With
  // persistent directories neither of them shows in the result.
  const auto persistent = derive_node_configs(config, 42, "/tmpdir");
  ASSERT_TRUE(persistent);
  // The second node is examined because its index shows in the paths, and because settings must
  // reach more than the first node.
  const auto& node1 = (*persistent)[1];
  EXPECT_EQ(node1.data_dir, std::filesystem::path("/data/node-1"));
  EXPECT_EQ(node1.cert_path, std::filesystem::path("/data/node-1.crt"));
  EXPECT_EQ(node1.key_path, std::filesystem::path("/data/node-1.key"));
  EXPECT_EQ(node1.election_tick, 7u);
  EXPECT_EQ(node1.labels, config.labels);
  EXPECT_EQ(node1.change_membership_timeout_ms, 1234u);
  EXPECT_EQ(node1.max_storage_bytes, 99u);
  EXPECT_EQ(node1.master_key, config.master_key);
  EXPECT_TRUE(node1.transport_only);
  EXPECT_EQ(node1.ca_cert_pem, "ca");
  EXPECT_EQ(node1.node_cert_pem, "crt");
  EXPECT_EQ(node1.node_key_pem, "key");

  // Elsewhere: one stamp for the whole derivation; without TLS no certificate paths,
  // while the PEM texts stay.
  config.persistent_node_dirs = false;
  config.tls_enabled = false;
  const auto temporary = derive_node_configs(config, 42, "/tmpdir");
  ASSERT_TRUE(temporary);
  EXPECT_EQ((*temporary)[0].data_dir, std::filesystem::path("/tmpdir/kyr-mesh-42-0"));
  EXPECT_EQ((*temporary)[1].data_dir, std::filesystem::path("/tmpdir/kyr-mesh-42-1"));
  EXPECT_FALSE((*temporary)[1].cert_path);
  EXPECT_FALSE((*temporary)[1].key_path);
  EXPECT_FALSE((*temporary)[1].tls_enabled);
  EXPECT_EQ((*temporary)[1].node_key_pem, "key");
}

// Without all three texts each node gets its own generated certificate under one CA.
TEST(MeshNodeConfigs, GeneratedMaterialIsPerNode) {
  auto config = MeshConfig::make("/data", 7000);
  config.cluster_size = 2;
  // One text alone counts as none: this byte is dropped and replaced by a generated certificate,
  // as the last expectation shows.
  config.node_cert = std::vector<std::uint8_t>{'x'};
  const auto derived = derive_node_configs(config);
  ASSERT_TRUE(derived) << derived.error().to_string();
  const auto& a = (*derived)[0];
  const auto& b = (*derived)[1];
  // Guards the dereference below, and keeps the CA comparison from passing on two empty optionals.
  ASSERT_TRUE(a.ca_cert_pem && a.node_cert_pem && a.node_key_pem);
  EXPECT_EQ(a.ca_cert_pem, b.ca_cert_pem);
  EXPECT_NE(a.node_cert_pem, b.node_cert_pem);
  EXPECT_NE(a.node_key_pem, b.node_key_pem);
  EXPECT_TRUE(a.node_cert_pem->starts_with("-----BEGIN CERTIFICATE-----"));
}

TEST(MeshNodeConfigs, RefusedConfigurations) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::optional<std::uint32_t> control_plane;
    std::string bind_host;
    std::optional<std::string> node_id;
    std::string text_prefix;
  };
  // The last id has 62 characters; with "-0" appended it reaches 64, one more than a DNS label may
  // have.
  const std::vector<Case> cases = {
      {"more voters than nodes", 2, 3u, "127.0.0.1", std::nullopt,
       "Configuration error: Control-plane count 3 does not fit a cluster of 2 nodes"},
      {"no voter among several", 3, 0u, "127.0.0.1", std::nullopt,
       "Configuration error: Control-plane count 0 does not fit a cluster of 3 nodes"},
      {"a host name", 1, std::nullopt, "localhost", std::nullopt, "Configuration error: Valid socket address: localhost"},
      {"an address with its port", 1, std::nullopt, "127.0.0.1:80", std::nullopt,
       "Configuration error: Valid socket address: 127.0.0.1:80"},
      {"an id no certificate can name", 2, std::nullopt, "127.0.0.1", std::string(62, 'a'),
       "Configuration error: Failed to create node certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No certificate material is set here, unlike in plain(), because the last case fails only
    // when a certificate is generated.
    auto config = MeshConfig::make("/data", 7000);
    config.cluster_size = c.size;
    config.control_plane_count = c.control_plane;
    config.bind_host = c.bind_host;
    config.node_id = c.node_id;
    const auto derived = derive_node_configs(config);
    ASSERT_FALSE(derived);
    // Only the start is compared, as the certificate error goes on with a reason that the table
    // does not fix.
    EXPECT_TRUE(derived.error().to_string().starts_with(c.text_prefix)) << derived.error().to_string();
  }
}

}  // namespace kyr::core::mesh::mesh_node_configs_test
