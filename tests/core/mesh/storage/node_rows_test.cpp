/*
 * Covers how rows of nodes, module_manifests and module_deployments are turned into values and
 * back. Raw SQL plants rows that the storage calls would not write themselves, and the storage's
 * answers, its log lines and the stored columns are then compared. A common thread is what happens
 * to data that does not fit: a bad node row is skipped and logged, bad labels are dropped, and an
 * unknown node is left alone.
 */
#include "core/mesh/storage/node_rows.hpp"

#include <gtest/gtest.h>

#include "core/mesh/storage/manifest_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "support/mesh_storage_fixture.hpp"

namespace kyr::core::testing {
namespace {

class NodeRowsTest : public OpenMeshStorageFixture {};

TEST_F(NodeRowsTest, RowsDecodeOrAreSkippedOneByOne) {
  struct Row {
    std::string values;  // SQL tuple after the node id
    // Says whether list_nodes returns the row; state and labels are compared only when it does.
    bool listed;
    std::uint32_t state = 0;
    std::map<std::string, std::string> labels = {};
  };
  // What is wrong decides the outcome. Unreadable labels become an empty map and the row stays.
  // The small out-of-range states 7 and -1 are read as 5, but 4294967296 does not fit in 32 bits
  // and drops the row, as do a host name, a missing port, a time too far ahead and a state stored
  // as text.
  const std::vector<std::pair<std::string, Row>> rows = {
      {"v4", {"'127.0.0.1:7000', 3, 0, '{\"zone\":\"a\"}'", true, 3, {{"zone", "a"}}}},
      {"v6", {"'[::1]:7000', 7, 0, '{}'", true, 5}},
      {"v6scope", {"'[fe80::1%2]:7000', -1, 0, '{\"a\":1}'", true, 5}},
      {"labels-not-json", {"'127.0.0.1:1', 2, 0, 'nope'", true, 2}},
      {"labels-trailing", {"'127.0.0.1:1', 0, 0, '{} x'", true, 0}},
      {"hostname", {"'localhost:8080', 3, 0, '{}'", false}},
      {"no-port", {"'127.0.0.1', 3, 0, '{}'", false}},
      {"state-too-big", {"'127.0.0.1:1', 4294967296, 0, '{}'", false}},
      {"far-future", {"'127.0.0.1:1', 3, 1000000000000000, '{}'", false}},
      {"state-text", {"'127.0.0.1:1', 'three', 0, '{}'", false}},
  };
  for (const auto& [id, row] : rows) raw_sql("INSERT INTO nodes VALUES ('" + id + "', " + row.values + ")");
  log::ScopedLogCapture capture;
  auto nodes = run(storage_->list_nodes());
  // The listing as a whole has to succeed even though half of the rows cannot be decoded.
  ASSERT_TRUE(nodes) << nodes.error().to_string();
  std::map<std::string, mesh::NodeInfo> by_id;
  for (auto& n : *nodes) by_id.emplace(n.node_id, n);
  std::size_t skipped = 0;
  for (const auto& [id, row] : rows) {
    SCOPED_TRACE(id);
    ASSERT_EQ(by_id.contains(id), row.listed);
    if (!row.listed) {
      ++skipped;
      continue;
    }
    EXPECT_EQ(by_id[id].state, row.state);
    EXPECT_EQ(by_id[id].labels, row.labels);
  }
  EXPECT_EQ(by_id["v4"].address.to_string(), "127.0.0.1:7000");
  EXPECT_EQ(by_id["v6scope"].address.to_string(), "[fe80::1%2]:7000");
  EXPECT_EQ(by_id["v4"].last_seen.time_since_epoch().count(), 0);
  // One log entry for each skipped row, five here, so no row vanishes silently.
  EXPECT_EQ(capture.sink().count("Skipped an undecodable nodes row"), skipped);
}

TEST_F(NodeRowsTest, LabelUpdates) {
  raw_sql("INSERT INTO nodes (node_id, address, state, last_seen) VALUES ('n1', '127.0.0.1:1', 3, 0)");
  // The labels are passed with b first but stored with a first: the JSON is written in key order,
  // and the quotes inside a value are escaped.
  ASSERT_TRUE(run(storage_->update_node_labels("n1", {{"b", "2"}, {"a", "\"q\""}})));
  EXPECT_EQ(raw_query("SELECT labels FROM nodes"), std::vector<std::string>{R"({"a":"\"q\"","b":"2"})"});
  // An update replaces the whole set and does not merge, so an empty map clears the labels.
  ASSERT_TRUE(run(storage_->update_node_labels("n1", {})));
  EXPECT_EQ(raw_query("SELECT labels FROM nodes"), std::vector<std::string>{"{}"});
  log::ScopedLogCapture capture;
  // An unknown node is not an error and no row is created for it; the log line is the one sign
  // that nothing was stored.
  ASSERT_TRUE(run(storage_->update_node_labels("ghost", {{"a", "b"}})));
  EXPECT_EQ(capture.sink().count("update_node_labels: node ghost not found in storage, skipping"), 1u);
  EXPECT_EQ(raw_query("SELECT COUNT(*) FROM nodes"), std::vector<std::string>{"1"});
}

TEST(NodeTimes, YearBounds) {
  EXPECT_TRUE(mesh::unix_seconds_to_utc(0));
  EXPECT_TRUE(mesh::unix_seconds_to_utc(-86401));
  // The same number of seconds as in the far-future row above, some 31 million years, which is why
  // that row is skipped. Times before 1970 are accepted, and the two ends of the integer range are
  // refused rather than wrapped.
  EXPECT_FALSE(mesh::unix_seconds_to_utc(1'000'000'000'000'000));
  EXPECT_FALSE(mesh::unix_seconds_to_utc(INT64_MIN));
  EXPECT_FALSE(mesh::unix_seconds_to_utc(INT64_MAX));
}

using ManifestRowsTest = NodeRowsTest;

TEST_F(ManifestRowsTest, ManifestsByWholeKeyNewestFirst) {
  auto none = run(storage_->get_manifest_json(ModuleId{"a", "1", "i"}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The last column sets the order: b has 2, a has 1 and bare has 0. An id with neither version
  // nor instance still decodes and gets version 1.0.0.
  raw_sql("INSERT INTO module_manifests VALUES ('a@1/i', '{\"old\":1}', 1, 1), ('b@2/j', '{\"new\":1}', 1, 2), "
          "('bare', '{}', 1, 0)");
  auto one = run(storage_->get_manifest_json(ModuleId{"a", "1", "i"}));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, "{\"old\":1}");
  // Same name and version but instance k: the whole of "a@1/i" is the key, so nothing is found.
  auto other_instance = run(storage_->get_manifest_json(ModuleId{"a", "1", "k"}));
  ASSERT_TRUE(other_instance);
  EXPECT_FALSE(*other_instance);
  auto listed = run(storage_->list_manifest_jsons());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].first.name, "b");
  EXPECT_EQ((*listed)[2].first.version, "1.0.0");
}

// A rewrite replaces the text, keeps the creation time and lists first, even within
// one second; texts are bound, never spliced into the statement.
TEST_F(ManifestRowsTest, StoredManifestsRewriteInPlaceAndListLastWrittenFirst) {
  const ModuleId a{"a", "1", "i"};
  const ModuleId b{"b'); DROP TABLE module_manifests; --", "1", "j"};
  ASSERT_TRUE(run(storage_->store_manifest_json(a, "{\"first\":1}")));
  // Gives the row a creation time that no clock would produce now, so the later check can tell a
  // kept value from a fresh one.
  raw_sql("UPDATE module_manifests SET created_at = 7");
  ASSERT_TRUE(run(storage_->store_manifest_json(b, "{\"b\":1}")));
  ASSERT_TRUE(run(storage_->store_manifest_json(a, "{\"second\":1}")));
  auto one = run(storage_->get_manifest_json(a));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, "{\"second\":1}");
  EXPECT_EQ(raw_query("SELECT created_at FROM module_manifests WHERE module_id = 'a@1/i'"),
            std::vector<std::string>{"7"});
  auto listed = run(storage_->list_manifest_jsons());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // a was stored first but rewritten last, so it leads the list.
  EXPECT_EQ((*listed)[0].first, a);
  EXPECT_EQ((*listed)[1].first, b);
  EXPECT_EQ((*listed)[1].second, "{\"b\":1}");
}

TEST_F(ManifestRowsTest, DeploymentJsonAndColumns) {
  using namespace std::chrono;
  struct Case {
    nanoseconds fraction;
    std::string text;
  };
  const sys_seconds base = sys_days(year(2025) / 3 / 1) + hours(12);
  // The fraction is printed with 0, 3, 6 or 9 digits, whichever is the shortest that loses
  // nothing: 120 ms gives ".120" and not ".12".
  for (const auto& c : std::vector<Case>{{nanoseconds(0), "2025-03-01T12:00:00Z"},
                                         {milliseconds(120), "2025-03-01T12:00:00.120Z"},
                                         {microseconds(123456), "2025-03-01T12:00:00.123456Z"},
                                         {nanoseconds(123456789), "2025-03-01T12:00:00.123456789Z"}}) {
    SCOPED_TRACE(c.text);
    mesh::DeploymentRecord record;
    record.module_name = "echo";
    record.module_version = "1.0.0";
    record.deployment_config.module_name = "echo";
    record.deployment_config.module_version = "1.0.0";
    record.deployment_config.replicas = 2;
    record.registered_at = base + c.fraction;
    record.last_updated = base + c.fraction + seconds(5);
    ASSERT_TRUE(run(storage_->store_deployment(record)));
    auto json = mesh::deployment_record_json(record);
    ASSERT_TRUE(json);
    // Builds the expected last_updated from the same text: the first 17 characters end at
    // "12:00:", "05" replaces the seconds, and the rest from position 19 carries the fraction and
    // the Z.
    EXPECT_EQ(*json, R"({"module_name":"echo","module_version":"1.0.0","deployment_config":{"module_name":"echo",)"
                     R"("module_version":"1.0.0","replicas":2,"placement_constraints":[],"cluster_config":{},"node_config":{}},)"
                     R"("registered_at":")" + c.text + R"(","last_updated":")" + c.text.substr(0, 17) + "05" +
                         c.text.substr(19) + R"("})");
  }
  // Four stores under one module name leave one row. The columns hold whole seconds, so the last
  // fraction of 123456789 ns is dropped and the two times differ by exactly 5.
  EXPECT_EQ(raw_query("SELECT module_name, registered_at, last_updated FROM module_deployments"),
            std::vector<std::string>{"echo|1740830400|1740830405"});
}

}  // namespace
}  // namespace kyr::core::testing
