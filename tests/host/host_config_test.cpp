#include "host/host_config.hpp"

#include <gtest/gtest.h>

namespace kyr::host {
namespace {

TEST(HostConfigTest, CacheTextOfTheDefaults) {
  const auto text = config_cache_json(HostConfig{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"node_id\": \"node-1\",\n"
            "  \"listen_addr\": \"127.0.0.1:11753\",\n"
            "  \"seeds\": null,\n"
            "  \"election_tick\": null,\n"
            "  \"heartbeat_interval_ms\": 250,\n"
            "  \"transport_only_mode\": false,\n"
            "  \"bootstrap\": null,\n"
            "  \"data_dir\": \"\",\n"
            "  \"enable_persistence\": true,\n"
            "  \"max_memory_bytes\": 1073741824,\n"
            "  \"max_cpu_cores\": 0,\n"
            "  \"enable_tls\": true,\n"
            "  \"tls_cert_path\": null,\n"
            "  \"tls_key_path\": null,\n"
            "  \"tls_ca_path\": null,\n"
            "  \"master_key_file\": null,\n"
            "  \"max_kv_key_size\": 1024,\n"
            "  \"max_kv_value_size\": 1048576,\n"
            "  \"require_signatures\": true,\n"
            "  \"log_level\": \"info\",\n"
            "  \"log_format\": \"text\",\n"
            "  \"tracing_enabled\": false,\n"
            "  \"tracing_endpoint\": null,\n"
            "  \"bootstrap_base_modules\": true,\n"
            "  \"fail_on_bootstrap_error\": false,\n"
            "  \"enable_rbac\": true,\n"
            "  \"trust_store_path\": null,\n"
            "  \"audit_log_path\": null,\n"
            "  \"dev_mode\": {\n"
            "    \"debounce_ms\": 500\n"
            "  },\n"
            "  \"test_mode\": false,\n"
            "  \"status_file\": null,\n"
            "  \"kv_write_rate_limit\": 100,\n"
            "  \"node_labels\": {},\n"
            "  \"session_timeout_secs\": 900,\n"
            "  \"session_token_expiry_secs\": 3600,\n"
            "  \"module_sources\": [],\n"
            "  \"process_module_user\": \"nobody\",\n"
            "  \"process_module_max_pids\": 256\n"
            "}");
}

TEST(HostConfigTest, CacheTextOfSetFields) {
  HostConfig c;
  c.data_dir = "/srv/node";
  derive_data_dir_paths(c);
  c.seeds = std::vector<std::string>{"a"};
  c.session_token_expiry_secs = -5;
  c.listen_addr = *SocketAddr::parse("[fe80::1%2]:9");
  c.module_sources = {ModuleSource{"n", "u", std::nullopt}};
  c.node_labels = {{"zone", "eu"}};
  const auto text = config_cache_json(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"listen_addr\": \"[fe80::1%2]:9\""), std::string::npos);
  EXPECT_NE(text->find("\"session_token_expiry_secs\": -5"), std::string::npos);
  EXPECT_NE(text->find("\"seeds\": [\n    \"a\"\n  ]"), std::string::npos);
  EXPECT_NE(text->find("\"index\": null"), std::string::npos);
  EXPECT_NE(text->find("\"node_labels\": {\n    \"zone\": \"eu\"\n  }"), std::string::npos);
  for (const char* derived : {"socket_path", "pid_file", "logs_dir", "trust_dir", "tmp_dir", "state_dir",
                              "registry_db", "mesh_db", "modules_dir"}) {
    EXPECT_EQ(text->find(derived), std::string::npos) << derived;
  }

  c.audit_log_path = std::filesystem::path("\xff.log");
  const auto bad = config_cache_json(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(HostConfigTest, DerivedPaths) {
  HostConfig c;
  EXPECT_TRUE(c.socket_path.empty() && c.mesh_db.empty());  // not derived by default
  derive_data_dir_paths(c);
  EXPECT_EQ(c.socket_path, "kyr.sock");
  EXPECT_EQ(c.state_dir, "data");
  EXPECT_EQ(c.registry_db, "data/registry.db");
  EXPECT_EQ(c.mesh_db, "data/mesh.db");
  c.data_dir = "/srv/node/";
  derive_data_dir_paths(c);
  EXPECT_EQ(c.socket_path, "/srv/node/kyr.sock");
  EXPECT_EQ(c.pid_file, "/srv/node/kyr.pid");
  EXPECT_EQ(c.logs_dir, "/srv/node/logs");
  EXPECT_EQ(c.trust_dir, "/srv/node/trust");
  EXPECT_EQ(c.tmp_dir, "/srv/node/tmp");
  EXPECT_EQ(c.state_dir, "/srv/node/data");
  EXPECT_EQ(c.registry_db, "/srv/node/data/registry.db");
  EXPECT_EQ(c.mesh_db, "/srv/node/data/mesh.db");
  EXPECT_EQ(c.modules_dir, "/srv/node/modules");
}

TEST(HostConfigTest, DebugForm) {
  const auto text = debug_string(HostConfig{});
  EXPECT_TRUE(text.starts_with("HostConfig { node_id: \"node-1\", listen_addr: 127.0.0.1:11753, seeds: None, "
                               "election_tick: None, heartbeat_interval_ms: Some(250), "))
      << text;
  EXPECT_NE(text.find(", dev_mode: DevModeConfig { debounce_ms: 500 }, "), std::string::npos);
  EXPECT_TRUE(text.ends_with(", node_labels: {}, session_timeout_secs: 900, session_token_expiry_secs: 3600, "
                             "module_sources: [], process_module_user: \"nobody\", process_module_max_pids: 256 }"))
      << text;
  HostConfig c;
  c.seeds = std::vector<std::string>{"a"};
  c.node_labels = {{"k", "v"}};
  c.module_sources = {ModuleSource{"n", "u", "i"}};
  const auto set = debug_string(c);
  EXPECT_NE(set.find("seeds: Some([\"a\"])"), std::string::npos);
  EXPECT_NE(set.find("node_labels: {\"k\": \"v\"}"), std::string::npos);
  EXPECT_NE(set.find("module_sources: [ModuleSource { name: \"n\", url: \"u\", index: Some(\"i\") }]"),
            std::string::npos);
}

TEST(HostConfigTest, PathsCompareByComponent) {
  EXPECT_TRUE(same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(same_path("/a//b", "/a/b"));
  EXPECT_TRUE(same_path("a/./b", "a/b"));
  EXPECT_TRUE(same_path("", ""));
  EXPECT_FALSE(same_path("./a", "a"));
  EXPECT_FALSE(same_path("/a", "a"));
  EXPECT_FALSE(same_path("/a/b", "/a/c"));
}

TEST(SocketAddrTest, StandardNotationOnly) {
  for (const char* ok : {"0.0.0.0:9000", "127.0.0.1:0", "255.255.255.255:65535", "[::1]:7000", "[::ffff:1.2.3.4]:1"}) {
    const auto a = SocketAddr::parse(ok);
    ASSERT_TRUE(a) << ok;
    EXPECT_EQ(a->to_string(), ok);
  }
  for (const char* bad : {"localhost:1", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:+1", "01.2.3.4:1",
                          "1.2.3:1", "::1:7000", "[::1]", "[::1]7000", "1.2.3.4:1 ", "[::1%x]:1", ":1"}) {
    EXPECT_FALSE(SocketAddr::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace kyr::host
