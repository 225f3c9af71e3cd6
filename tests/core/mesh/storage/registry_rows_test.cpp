/*
 * Runs the module registry operations on an open storage and checks the resulting rows with raw
 * SQL. Registering a module writes a row to the registry table and a view row to kv_store under
 * __registry__, both with the same key. Listing reads the view rows, and the registry table when
 * there are none, skipping what it cannot decode with a warning. Removal takes both rows away
 * together. The last test covers the key parser and the metadata field lookup without a database.
 */
#include "core/mesh/storage/registry_rows.hpp"

#include <gtest/gtest.h>

#include "core/mesh/storage/sqlite_storage.hpp"
#include "support/mesh_storage_fixture.hpp"

namespace kyr::core::testing {
namespace {

using mesh::RegistryModuleState;

// Leaves the other fields at their defaults, which shows how unset values are stored: null for the
// optional ones, empty lists, and 0 for the replication factor.
ModuleMetadata registry_metadata(std::string name) {
  ModuleMetadata m;
  m.name = std::move(name);
  m.version = "1.2.3";
  m.runtime_type = RuntimeType::Wasm;
  m.config.settings = {{"a", "x"}};
  m.provides_services = {"svc"};
  return m;
}

class RegistryRowsTest : public OpenMeshStorageFixture {
 protected:
  const ModuleId id_{"echo", "1.2.3", "11111111-1111-4111-8111-111111111111"};
};

TEST_F(RegistryRowsTest, RegisterTwiceLeavesOneRowOfEachWithTheSecondCall) {
  ASSERT_TRUE(run(storage_->register_module(id_, "node-a", registry_metadata("echo"), 100)));
  // A state change between the two registrations shows what the second one leaves behind: a single
  // row with its own node and time 102, state 0 and version 1, and nothing of the change made at
  // 101.
  ASSERT_TRUE(run(storage_->update_module_state(id_, RegistryModuleState::Running, 101)));
  auto second = registry_metadata("echo");
  second.dependencies = {"dep"};
  ASSERT_TRUE(run(storage_->register_module(id_, "node-b", second, 102)));
  EXPECT_EQ(raw_query("SELECT module_id, node_id, state, version, updated_at FROM registry"),
            std::vector<std::string>{"echo@1.2.3/11111111-1111-4111-8111-111111111111|node-b|0|1|102"});
  // created_at is 102 and not 100: registering again replaces the view row whole and does not keep
  // the first creation time.
  EXPECT_EQ(raw_query("SELECT module_id, key, created_at, updated_at FROM kv_store"),
            std::vector<std::string>{"__registry__|echo@1.2.3/11111111-1111-4111-8111-111111111111|102|102"});
  // The whole text is compared, so the order of the fields counts, and so does writing unset
  // optional fields as null instead of leaving them out.
  EXPECT_EQ(raw_query("SELECT metadata FROM registry"),
            std::vector<std::string>{R"({"name":"echo","version":"1.2.3","runtime_type":"Wasm","config":{"settings":{"a":"x"},"sections":{}},)"
                                     R"("provides_services":["svc"],"dependencies":["dep"],"replication_factor":0,"wasm_path":null,)"
                                     R"("placement_constraints":[],"platforms":[],"bundle_checksum":null,"bundle_size":null,)"
                                     R"("signing_key_fingerprint":null,"ext":{}})"});
  auto listed = run(storage_->list_all_modules());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].module_id, id_);
  EXPECT_EQ((*listed)[0].node_id, "node-b");
  EXPECT_EQ((*listed)[0].metadata, second);
}

TEST_F(RegistryRowsTest, StatesAndPlaceholders) {
  // No registration comes first. The state update creates the registry row itself, with the node
  // "unknown" and the metadata {}, and writes no view row, so kv_store stays empty.
  ASSERT_TRUE(run(storage_->update_module_state(id_, RegistryModuleState::Running, 5)));
  auto state = run(storage_->get_module_state(id_));
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, RegistryModuleState::Running);
  EXPECT_EQ(raw_query("SELECT node_id, metadata FROM registry"), std::vector<std::string>{"unknown|{}"});
  EXPECT_EQ(raw_query("SELECT COUNT(*) FROM kv_store"), std::vector<std::string>{"0"});
  // The codes go straight into the table, past the typed call. Numbers outside the known states,
  // here 9 and -1, read as Failed instead of giving an error, while 5 still maps to its own state.
  for (auto [code, expected] : {std::pair{"9", RegistryModuleState::Failed}, std::pair{"-1", RegistryModuleState::Failed},
                                std::pair{"5", RegistryModuleState::Quarantined}}) {
    raw_sql(std::string("UPDATE registry SET state = ") + code);
    state = run(storage_->get_module_state(id_));
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, expected) << code;
  }
  // A module without a row is a successful answer holding no state, so the result and the optional
  // inside it are checked separately.
  state = run(storage_->get_module_state(ModuleId{"none", "1", "x"}));
  ASSERT_TRUE(state);
  EXPECT_FALSE(*state);
}

TEST_F(RegistryRowsTest, OneCommandAtTwoClockReadingsGivesIdenticalRows) {
  ASSERT_TRUE(run(storage_->register_module(id_, "n", registry_metadata("echo"), 500)));
  ASSERT_TRUE(run(storage_->update_module_state(id_, RegistryModuleState::Stopped, 501)));
  const auto first = raw_query("SELECT * FROM registry");
  // The storage is let go before its file is removed, so that the second run starts on a new
  // database and not on the rows of the first.
  storage_.reset();
  std::filesystem::remove(db_path_);
  set_now(9'999'999);  // another node, another clock
  storage_ = open();
  ASSERT_TRUE(storage_);
  ASSERT_TRUE(run(storage_->register_module(id_, "n", registry_metadata("echo"), 500)));
  ASSERT_TRUE(run(storage_->update_module_state(id_, RegistryModuleState::Stopped, 501)));
  // Every column is compared. The times 500 and 501 come with the calls; a column filled from the
  // local clock would differ after the jump to 9999999.
  EXPECT_EQ(raw_query("SELECT * FROM registry"), first);
}

TEST_F(RegistryRowsTest, OneBadViewRowAmongGoodOnesIsSkippedWithAWarning) {
  const ModuleId other{"other", "2.0.0", "i2"};
  ASSERT_TRUE(run(storage_->register_module(id_, "n", registry_metadata("echo"), 1)));
  ASSERT_TRUE(run(storage_->register_module(other, "n", registry_metadata("other"), 1)));
  struct Bad {
    std::string key;
    std::string clear;  // stored encrypted unless `raw`
    bool raw = false;
  };
  // Each row breaks at a different point: the JSON syntax, an absent node_id, a node_id of the
  // wrong type, incomplete metadata, nesting 200 levels deep, and a value that was never
  // encrypted. None of them may end the listing for the others.
  const std::vector<Bad> bad = {
      {"not-json", "{oops"},
      {"no-node", R"({"metadata":{"name":"x","version":"1","runtime_type":"Wasm","config":{}}})"},
      {"node-not-text", R"({"node_id":7,"metadata":null})"},
      {"bad-metadata", R"({"node_id":"n","metadata":{"name":"x"}})"},
      {"deep", std::string(200, '[') + std::string(200, ']')},
      {"plain", "not encrypted", true},
  };
  for (const auto& b : bad) {
    if (b.raw) {
      // kv_put encrypts what it stores, so a clear value can only be planted by a direct insert.
      // The CAST makes it a blob, not text.
      raw_sql("INSERT INTO kv_store VALUES ('__registry__', '" + b.key + "', CAST('" + b.clear + "' AS BLOB), 1, 1, NULL)");
    } else {
      ASSERT_TRUE(run(storage_->kv_put("__registry__", b.key, bytes(b.clear), 1)));
    }
  }
  log::ScopedLogCapture capture;
  auto listed = run(storage_->list_all_modules());
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.module_id.name);
  // Sorted because the order of the listing is not what this test checks.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "other"}));
  EXPECT_EQ(capture.sink().count("Skipped an undecodable registry row"), bad.size());
}

TEST_F(RegistryRowsTest, WithoutViewRowsTheRegistryTableIsListed) {
  // The key "solo" has neither version nor instance. The listed id is built from the key and not
  // from the metadata, so its version is the default 1.0.0 although the metadata says 1, and its
  // instance is a fresh 36-character UUID. The second row has the empty metadata of a placeholder
  // and is skipped with a warning.
  raw_sql("INSERT INTO registry VALUES ('solo', 'n', '{\"name\":\"solo\",\"version\":\"1\",\"runtime_type\":\"Native\","
          "\"config\":{}}', 0, 1, 1), ('placeholder@1/x', 'unknown', '{}', 0, 1, 1)");
  log::ScopedLogCapture capture;
  auto listed = run(storage_->list_all_modules());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].module_id.version, "1.0.0");
  EXPECT_EQ((*listed)[0].module_id.instance.size(), 36u);
  EXPECT_EQ(capture.sink().count("Skipped an undecodable registry row"), 1u);
}

TEST_F(RegistryRowsTest, RemoveDeletesBothRowsInOneTransaction) {
  ASSERT_TRUE(run(storage_->register_module(id_, "n", registry_metadata("echo"), 1)));
  // The trigger lets the delete in kv_store fail while the one in registry could succeed. That the
  // registry row is still there afterwards shows that both deletes stand or fall together.
  raw_sql("CREATE TRIGGER keep_view BEFORE DELETE ON kv_store BEGIN SELECT RAISE(ABORT, 'view stays'); END");
  EXPECT_EQ(error_of(run(storage_->remove_module(id_))), "Database error: view stays");
  EXPECT_EQ(raw_query("SELECT COUNT(*) FROM registry"), std::vector<std::string>{"1"});
  raw_sql("DROP TRIGGER keep_view");
  ASSERT_TRUE(run(storage_->remove_module(id_)));
  EXPECT_EQ(raw_query("SELECT (SELECT COUNT(*) FROM registry) + (SELECT COUNT(*) FROM kv_store)"),
            std::vector<std::string>{"0"});
  EXPECT_TRUE(run(storage_->remove_module(id_)));  // nothing left is no error
}

TEST_F(RegistryRowsTest, InvalidUtf8WasmPathWritesNothing) {
  auto m = registry_metadata("echo");
  // The byte 0xFF never occurs in UTF-8, so this path cannot be written as JSON text. The call has
  // to fail before it leaves a registry row without usable metadata.
  m.wasm_path = std::filesystem::path(std::string("bad\xff"));
  EXPECT_EQ(error_of(run(storage_->register_module(id_, "n", m, 1))),
            "Custom error: path contains invalid UTF-8 characters");
  EXPECT_EQ(raw_query("SELECT COUNT(*) FROM registry"), std::vector<std::string>{"0"});
}

TEST(ModuleKey, ParseRule) {
  struct Case {
    std::string key, name, version, instance;  // instance "*": a fresh UUID
  };
  // The first @ ends the name and the first slash after it ends the version, so a@b@1/i has
  // version b@1 and a@1/i/j has instance i/j. An absent version becomes 1.0.0 and an absent
  // instance a new UUID, but parts that are present and empty, as in "@/", stay empty.
  const std::vector<Case> cases = {
      {"a@1/i", "a", "1", "i"},
      {"a@1/i/j", "a", "1", "i/j"},
      {"a@b@1/i", "a", "b@1", "i"},
      {"a", "a", "1.0.0", "*"},
      {"a@1", "a", "1", "*"},
      {"@/", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto id = mesh::parse_module_key(c.key);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.version, c.version);
    if (c.instance == "*") {
      EXPECT_EQ(id.instance.size(), 36u);
      // Parsing the same key again gives another UUID, so ids parsed from a key without an
      // instance do not compare equal.
      EXPECT_NE(mesh::parse_module_key(c.key).instance, id.instance);
    } else {
      EXPECT_EQ(id.instance, c.instance);
    }
  }
  // The result is the position in the stored JSON, from 0 for name to 13 for ext. 14, the number
  // of fields, means that no field has this name; case counts.
  EXPECT_EQ(mesh::module_metadata_field("name"), 0u);
  EXPECT_EQ(mesh::module_metadata_field("ext"), 13u);
  EXPECT_EQ(mesh::module_metadata_field("Name"), 14u);
  EXPECT_EQ(mesh::module_metadata_field(""), 14u);
}

}  // namespace
}  // namespace kyr::core::testing
