/*
 * Seeds a storage with module rows and Raft log ids, then checks the metrics and the module list
 * computed from it against exact figures. The one source struct is read twice with changed fields,
 * so the second reading shows which figures follow the node state, the peer count and the Raft
 * flag instead of the stored rows. A separate test pins how settings and sections merge into one
 * JSON object.
 */
#include "core/mesh/cluster/node_metrics.hpp"

#include <gtest/gtest.h>

#include "core/mesh/raft/raft_network.hpp"
#include "core/mesh/storage/raft_rows.hpp"
#include "support/mesh_storage_fixture.hpp"

namespace kyr::core::testing {
namespace {

using MetricsTest = MeshStorageFixture;

TEST_F(MetricsTest, CountersAreMeasuredOrZero) {
  auto storage = open();
  ASSERT_TRUE(storage);
  const std::string good = R"({"name":"m","version":"2.0","runtime_type":"Wasm","config":{"settings":{"a":"x"},"sections":{"b":{"c":"y"}}}})";
  ASSERT_TRUE(run(storage->put_system_key("module:m@2.0/i1", bytes(good))));
  ASSERT_TRUE(run(storage->put_system_key("module:bare", bytes(good))));
  ASSERT_TRUE(run(storage->put_system_key("module:bad@1/i", bytes("not json"))));
  // Three of the four rows hold valid JSON but two modules are expected, so the key decides as
  // well as the value.
  ASSERT_TRUE(run(storage->put_system_key("MODULE:upper@1/i", bytes(good))));
  ASSERT_TRUE(run(storage->put_system_key("raft_last_log_id", bytes(mesh::log_id_json(LogId{{1, 1}, 120})))));
  ASSERT_TRUE(run(storage->put_system_key("raft_last_purged_log_id", bytes(mesh::log_id_json(LogId{{1, 1}, 20})))));

  mesh::NodeMetricsSource source;
  source.node_id = "node-1";
  source.peer_count = 0;
  source.node_state = 3;
  source.has_raft = true;
  source.current_leader = mesh::raft_node_id_of("node-1");
  source.storage = storage;
  auto m = run(mesh::node_metrics(source));
  EXPECT_EQ(m.nodes_total, 1u);
  EXPECT_EQ(m.healthy_nodes, 1u);
  EXPECT_EQ(m.leader_changes_total, 1u);
  EXPECT_EQ(m.modules_total, 2u);
  EXPECT_EQ(m.modules_running, 2u);
  EXPECT_EQ(m.messages_routed_total, 0u);
  EXPECT_EQ(m.latency_p50_ms, 0.0);
  EXPECT_EQ(m.latency_p99_ms, 0.0);
  // Last log index 120 minus purged index 20 leaves 100 entries.
  EXPECT_EQ(m.raft_log_entries, 100u);
  auto used = run(storage->used_bytes());
  ASSERT_TRUE(used);
  EXPECT_EQ(m.storage_used_bytes, *used);
  EXPECT_GT(m.storage_used_bytes, 0u);

  // In state 4 the node itself no longer counts as healthy, but its two peers do: 1 + 2 = 3 nodes,
  // 2 healthy.
  source.node_state = 4;
  source.peer_count = 2;
  source.has_raft = false;
  m = run(mesh::node_metrics(source));
  EXPECT_EQ(m.nodes_total, 3u);
  EXPECT_EQ(m.healthy_nodes, 2u);
  EXPECT_EQ(m.leader_changes_total, 0u);
  // The log ids are still stored; without Raft they are not counted.
  EXPECT_EQ(m.raft_log_entries, 0u);

  auto modules = run(mesh::list_modules(*storage, "node-1"));
  ASSERT_TRUE(modules);
  ASSERT_EQ(modules->size(), 2u);
  for (const auto& e : *modules) {
    EXPECT_EQ(e.version, "2.0");
    EXPECT_EQ(e.config.dump(), R"({"a":"x","b":{"c":"y"}})");
  }
}

TEST(StringMapToJson, SectionReplacesSettingOfTheSameName) {
  ModuleConfig config;
  config.settings = {{"a", "x"}, {"z", "1"}};
  config.sections = {{"a", {{"c", "y"}}}};
  EXPECT_EQ(mesh::string_map_to_json(config).dump(), R"({"a":{"c":"y"},"z":"1"})");
}

}  // namespace
}  // namespace kyr::core::testing
