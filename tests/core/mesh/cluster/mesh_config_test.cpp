#include "core/mesh/cluster/mesh_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyr::core::mesh::mesh_config_test {

namespace ip = boost::asio::ip;

TEST(MeshConfigCheck, TlsMayBeOffOnlyOnLoopback) {
  struct Case {
    std::string name;
    bool tls;
    std::string listen;
    std::vector<std::string> seeds;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"TLS on, any address", true, "0.0.0.0", {"10.0.0.2"}, true},
      {"loopback without seeds", false, "127.0.0.1", {}, true},
      {"loopback with loopback seeds", false, "127.0.0.1", {"127.0.0.2", "::1"}, true},
      {"IPv6 loopback", false, "::1", {}, true},
      {"IPv4-mapped loopback", false, "::ffff:127.0.0.1", {}, true},
      {"every address", false, "0.0.0.0", {}, false},
      {"IPv6 any", false, "::", {}, false},
      {"a LAN address", false, "192.168.1.10", {}, false},
      {"one seed off the machine", false, "127.0.0.1", {"127.0.0.2", "10.0.0.2"}, false},
      {"IPv4-mapped remote seed", false, "127.0.0.1", {"::ffff:10.0.0.2"}, false},
      {"a host name", false, "localhost", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = MeshConfig::make("/nonexistent", 7000);
    config.tls_enabled = c.tls;
    config.bind_host = c.listen;
    if (!c.seeds.empty()) {
      config.seed_peers.emplace();
      int i = 0;
      for (const auto& seed : c.seeds) (*config.seed_peers)["seed-" + std::to_string(i++)] = {ip::make_address(seed), 7001};
    }
    auto checked = check_mesh_config(config);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ("Failed to create mesh node: " + checked.error().to_string(),
                "Failed to create mesh node: Configuration error: mesh TLS can be disabled only on loopback addresses");
    }
  }
}

}  // namespace kyr::core::mesh::mesh_config_test
