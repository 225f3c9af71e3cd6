/*
 * Pins the layout of the mesh database and the ways it can be opened: new, reopened, older, newer,
 * in memory, or beside leftovers of a crash. Most tests prepare a file with raw SQL, open it
 * through SqliteStorage, and then compare sqlite_master, the version row and the captured log
 * lines. Opening is what runs the migrations, so a log capture has to be in place before the open
 * it watches. The tables and messages are compared exactly, and a schema change means changing the
 * expected lists here too.
 */
#include "core/mesh/storage/mesh_schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/mesh/cluster/engine_storage.hpp"
#include "core/mesh/raft/log_storage.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "core/mesh/storage/applied_request_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "support/mesh_storage_fixture.hpp"

namespace kyr::core::testing {
namespace {

using SchemaTest = MeshStorageFixture;

// The order matters: OlderAndNewerDatabases picks the labels message as element 1 and the
// expires_at message as element 2.
constexpr std::string_view kMigrationLogs[] = {
    "Mission I074: Starting trust policy enum migration (integer -> JSON format)",
    "Mission I121: Added labels column to nodes table for placement validation",
    "Mission I082: Added expires_at column to kv_store table for TTL support",
};

TEST_F(SchemaTest, NewDatabaseHasEveryTableAndIndexAtVersion6AndLogsNoMigration) {
  log::ScopedLogCapture capture;
  auto storage = open();
  ASSERT_TRUE(storage);
  // sqlite_sequence is left out because SQLite creates it by itself for AUTOINCREMENT columns; it
  // is not part of the schema.
  EXPECT_EQ(raw_query("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name <> 'sqlite_sequence'"),
            std::vector<std::string>{"15"});
  EXPECT_EQ(raw_query("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"),
            std::vector<std::string>{"23"});
  EXPECT_EQ(raw_query("SELECT key, value FROM schema_version"), std::vector<std::string>{"version|6"});
  // A new database gets its tables in their current form, so the migration steps must find nothing
  // to do and stay silent.
  for (auto line : kMigrationLogs) EXPECT_EQ(capture.sink().count(line), 0u) << line;
  EXPECT_TRUE(run(storage->verify_schema()));
  auto version = run(storage->get_schema_version());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 6u);
}

// What a node's start makes of its database: the storage's schema, then the engine's
// log and state machine opened on it. It holds the schema's fifteen tables and its
// indexes, one per purpose, and beside them only the state machine's remembered
// requests; a second expiry index an earlier build left is gone once the engine's
// storage has opened.
TEST_F(SchemaTest, ANodeDatabaseHoldsTheSchemasTablesAndIndexes) {
  // Sixteen names: the schema's fifteen and raft_applied_requests. Both lists are in alphabetical
  // order because the queries below sort by name and the comparison is element by element.
  const std::vector<std::string> tables = {
      "annotations", "audit_entries", "capability_overrides", "kv_store", "module_deployments", "module_manifests",
      "modules", "nodes", "operators", "raft_applied_requests", "raft_log", "raft_state", "registry", "routes",
      "schema_version", "trust_policies"};
  const std::vector<std::string> indexes = {
      "idx_annotations_author", "idx_annotations_target", "idx_audit_actor", "idx_audit_operation", "idx_audit_raft",
      "idx_audit_target", "idx_audit_ts", "idx_cap_overrides_expires", "idx_cap_overrides_module",
      "idx_deployments_updated", "idx_kv_store_expires", "idx_kv_store_module_prefix", "idx_kv_store_updated",
      "idx_manifests_updated", "idx_modules_updated", "idx_modules_version", "idx_operators_name", "idx_raft_log_term",
      "idx_registry_node_id", "idx_trust_expires", "idx_trust_lookup", "idx_trust_revoked", "idx_trust_tier"};
  for (const bool left_by_earlier_build : {false, true}) {
    SCOPED_TRACE(left_by_earlier_build ? "earlier build's database" : "new database");
    // The side files go with the database. SQLite finds them by name, so a write-ahead log left
    // from the first pass could be taken for that of the new file.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path_.string() + suffix);
    auto storage = open(1, true);
    ASSERT_TRUE(storage);
    if (left_by_earlier_build) {
      // This name is missing from the expected list, so the second pass fails if opening the
      // engine's storage leaves the index in place.
      raw_sql("CREATE INDEX idx_kv_store_expiring ON kv_store(expires_at) WHERE expires_at IS NOT NULL");
    }
    {
      // Opened on the same file while storage still holds it. The block destroys the engine's side
      // before sqlite_master is read.
      mesh::EngineStorageOpening opening(runtime_.blocking_pool(), db_path_, key_of(1));
      auto engine = run(opening.opened());
      ASSERT_TRUE(engine) << engine.error().to_string();
    }
    EXPECT_EQ(raw_query("SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY "
                        "name"),
              tables);
    // SQLite makes the autoindex entries itself for PRIMARY KEY and UNIQUE constraints, so they
    // are filtered out.
    EXPECT_EQ(raw_query("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%' "
                        "ORDER BY name"),
              indexes);
  }
}

// The storage returned by the first open is a temporary that goes at the end of its statement, so
// the second call is a real reopen. Comparing the stored SQL catches a changed column or index,
// not just a changed count.
TEST_F(SchemaTest, ReopeningChangesAndLogsNothing) {
  ASSERT_TRUE(open());
  const auto before = raw_query("SELECT sql FROM sqlite_master ORDER BY name");
  log::ScopedLogCapture capture;
  ASSERT_TRUE(open());
  EXPECT_EQ(raw_query("SELECT sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(capture.sink().count("Schema migrated from version 6 to version 6"), 0u);
  for (auto line : kMigrationLogs) EXPECT_EQ(capture.sink().count(line), 0u);
}

// Databases written by older (or newer) programs, made by SQL.
struct OldDatabase {
  std::string name;
  std::string sql;
  std::string open_error;  // "(opened)" when the open succeeds
  // An empty text means that no message is checked, as in the -1 case.
  std::string expect_log;
  std::vector<std::string> version_after;
};

TEST_F(SchemaTest, OlderAndNewerDatabases) {
  // nodes has no labels column and kv_store no expires_at, so both column migrations have work to
  // do. The one row in each table shows what existing data receives.
  const std::string old_tables =
      "CREATE TABLE schema_version (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
      "CREATE TABLE nodes (node_id TEXT PRIMARY KEY, address TEXT NOT NULL, state INTEGER NOT NULL, last_seen INTEGER "
      "NOT NULL);"
      "INSERT INTO nodes VALUES ('n1', '127.0.0.1:1', 3, 0);"
      "CREATE TABLE kv_store (module_id TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL, created_at INTEGER NOT "
      "NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (module_id, key)) STRICT;"
      "INSERT INTO kv_store VALUES ('m', 'k', x'00', 1, 1);";
  // Version 5 is raised to 6 and version 7 is refused and left at 7. With -1 the open tries to
  // insert a version row although one is present, hits the primary key and fails, so the stored
  // value stays -1.
  const std::vector<OldDatabase> cases = {
      {"v5", old_tables + "INSERT INTO schema_version VALUES ('version', 5);", "(opened)",
       "Schema migrated from version 5 to version 6", {"6"}},
      {"v7", old_tables + "INSERT INTO schema_version VALUES ('version', 7);",
       "Database error: Incompatible schema version: code version 6, database version 7. Cannot downgrade database "
       "schema.",
       "Schema version mismatch: database has version 7, code expects version 6. This may indicate the database was "
       "created by a newer version of KYR.",
       {"7"}},
      {"-1", old_tables + "INSERT INTO schema_version VALUES ('version', -1);",
       "Database error: UNIQUE constraint failed: schema_version.key", "", {"-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db_path_);
    raw_sql(c.sql);
    // Made anew for each case, so the exact counts below do not add up over the loop.
    log::ScopedLogCapture capture;
    EXPECT_EQ(open_error(), c.open_error);
    if (!c.expect_log.empty()) {
      EXPECT_EQ(capture.sink().count(c.expect_log), 1u);
    }
    EXPECT_EQ(raw_query("SELECT value FROM schema_version"), c.version_after);
    // The column steps ran before the version step, whatever it decided.
    EXPECT_EQ(raw_query("SELECT labels FROM nodes"), std::vector<std::string>{"{}"});
    // NULL means no expiry, so rows from before the column existed stay visible.
    EXPECT_EQ(raw_query("SELECT expires_at FROM kv_store"), std::vector<std::string>{"NULL"});
    EXPECT_EQ(capture.sink().count(kMigrationLogs[1]), 1u);
    EXPECT_EQ(capture.sink().count(kMigrationLogs[2]), 1u);
  }
}

// Numeric codes stored as text become JSON strings, quotes included: tier '2' turns into "Vendor"
// and on_revoke '1' into "Quarantine". A code without a name stays as it is and makes the
// validation after the update fail the open.
TEST_F(SchemaTest, TrustPolicyCodesBecomeJsonStringsAndAnUnknownTierFailsTheOpen) {
  // Creates the tables that the raw insert below needs; the row then waits in its old form for the
  // next open to convert it.
  ASSERT_TRUE(open());
  raw_sql("INSERT INTO trust_policies (fingerprint, public_key, name, tier, on_revoke, added_at, added_by) VALUES "
          "('a', x'00', 'A', '2', '1', 0, 'op')");
  log::ScopedLogCapture capture;
  ASSERT_TRUE(open());
  EXPECT_EQ(raw_query("SELECT tier, on_revoke FROM trust_policies"), std::vector<std::string>{"\"Vendor\"|\"Quarantine\""});
  EXPECT_EQ(capture.sink().count("Mission I074: Migrated 1 trust policy rows to JSON format"), 1u);
  EXPECT_EQ(capture.sink().count("Mission I074: Trust policy enum migration completed and validated successfully"), 1u);

  // Only the tier is unknown. The on_revoke code is valid and still numeric, which gives the
  // migration a reason to run on this row.
  raw_sql("INSERT INTO trust_policies (fingerprint, public_key, name, tier, on_revoke, added_at, added_by) VALUES "
          "('b', x'00', 'B', '7', '1', 0, 'op')");
  EXPECT_EQ(open_error(),
            "Database error: Trust policy migration validation failed: 1 rows have invalid enum format. This indicates "
            "a data corruption issue that must be resolved manually.");
  // The update stays done: on_revoke was migrated, tier '7' kept.
  EXPECT_EQ(raw_query("SELECT tier, on_revoke FROM trust_policies WHERE fingerprint = 'b'"),
            std::vector<std::string>{"7|\"Quarantine\""});
  // With nothing left to migrate, neither the update nor the validation runs.
  log::ScopedLogCapture second;
  // Row b still has tier '7', yet the open now succeeds: its on_revoke is already converted, and
  // an unknown tier alone does not start the migration again. A failed open is therefore not
  // repeated on the next try.
  EXPECT_EQ(open_error(), "(opened)");
  EXPECT_EQ(second.sink().count(
                "Mission I074: Starting trust policy enum migration (integer -> JSON format)"),
            0u);
}

TEST_F(SchemaTest, VerifyAndVersionErrors) {
  auto storage = open();
  ASSERT_TRUE(storage);
  raw_sql("DROP TABLE routes");
  // The storage was opened before the table was dropped, so verify_schema has to look at the
  // database anew and name what is missing.
  EXPECT_EQ(error_of(run(storage->verify_schema())), "Database error: Missing table: routes");
  raw_sql("DELETE FROM schema_version");
  // An empty version table is an error, not version 0.
  EXPECT_EQ(error_of(run(storage->get_schema_version())), "Database error: Query returned no rows");
}

// SQLite treats NULLs as distinct in a uniqueness check, so rows that agree in everything else do
// not collide. Code that looks up an override without a version can meet more than one.
TEST_F(SchemaTest, TwoNullVersionOverrideRowsAreBothKept) {
  ASSERT_TRUE(open());
  raw_sql("INSERT INTO capability_overrides (module_name, module_version, actor_fingerprint, created_at, updated_at) "
          "VALUES ('m', NULL, 'f', 0, 0), ('m', NULL, 'f', 0, 0)");
  EXPECT_EQ(raw_query("SELECT COUNT(*) FROM capability_overrides"), std::vector<std::string>{"2"});
}

using DatabaseTest = MeshStorageFixture;

TEST_F(DatabaseTest, InMemoryDatabasesShareNothing) {
  auto a = run(mesh::SqliteStorage::open_in_memory(runtime_.blocking_pool()));
  auto b = run(mesh::SqliteStorage::open_in_memory(runtime_.blocking_pool()));
  ASSERT_TRUE(a && b);
  // Written to a alone; the lookup in b must succeed and find nothing, which a shared in-memory
  // database would not give.
  ASSERT_TRUE(run((*a)->kv_put("m", "k", bytes("v"), 1)));
  auto got = run((*b)->kv_get("m", "k"));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_NE((*a)->key(), (*b)->key());  // each draws its own key
}

// A second close is a success that only logs that it was skipped, so callers may close without
// tracking whether it was done.
TEST_F(DatabaseTest, CloseTwiceAndUseAfterClose) {
  auto storage = open(1, true);
  ASSERT_TRUE(storage);
  log::ScopedLogCapture capture;
  EXPECT_TRUE(run(storage->close_mesh_db()));
  EXPECT_EQ(capture.sink().count("WAL checkpoint completed successfully"), 1u);
  EXPECT_EQ(capture.sink().count("Database connection closed successfully"), 1u);
  EXPECT_TRUE(run(storage->close_mesh_db()));
  EXPECT_EQ(capture.sink().count("Database connection already closed, skipping"), 1u);
  // Closing does not retire the storage object: a later write still succeeds, so callers cannot
  // count on close to stop writes.
  EXPECT_TRUE(run(storage->kv_put("m", "k", bytes("v"), 1)));
}

TEST_F(DatabaseTest, NodeDatabasesRunWalWithFullSync) {
  auto storage = open(1, true);
  ASSERT_TRUE(storage);
  // Both settings are read on the storage's own connection. The journal mode is kept in the file,
  // but synchronous is per connection, and a separate one would report its own value.
  auto mode = run(storage->run<std::string>("Task join error: {}", nullptr, [](mesh::MeshConnection& c) -> StorageResult<std::string> {
    auto stmt = c.db.prepare("SELECT journal_mode FROM pragma_journal_mode() , pragma_synchronous()");
    if (!stmt) return fail(mesh::db_error(stmt.error()));
    (void)stmt->step();
    auto sync = c.db.prepare("PRAGMA synchronous");
    (void)sync->step();
    return stmt->column_text(0) + "/" + sync->column_text(0);
  }));
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "wal/2");  // 2 is FULL
}

// A new node database is made under a sibling name and renamed into place: it holds
// the same schema as one made at its own name, and what an earlier crash left at the
// sibling's names is replaced, not opened or kept.
TEST_F(DatabaseTest, ANewNodeDatabaseIsMadeWholeBeforeItTakesItsName) {
  const auto dir = db_path_.parent_path();
  for (const char* suffix : {".new", ".new-journal", ".new-wal"}) {
    // The text is no SQLite database, so an open that used these leftovers instead of replacing
    // them would fail.
    ASSERT_TRUE(write_file_atomic(db_path_.string() + suffix, "left by a crash"));
  }
  auto storage = open(1, true);
  ASSERT_TRUE(storage);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.find(".new") != std::string::npos) names.insert(name);
  }
  // Dereferencing begin() is valid here because gtest evaluates the message only on failure, when
  // the set has at least one name.
  EXPECT_TRUE(names.empty()) << *names.begin();

  const auto ordinary = dir / "ordinary.db";
  // The reference for the comparison: a database made directly under its final name, without the
  // sibling step.
  ASSERT_TRUE(run(mesh::SqliteStorage::open_mesh_db(runtime_.blocking_pool(), ordinary, key_of(1), clock())));
  {
    // The state machine adds its table at its first open; a new node database has it already.
    auto db = sqlite::Database::open(ordinary, raw_options());
    ASSERT_TRUE(db && mesh::ensure_applied_requests_table(*db));
  }
  // Includes the sql column, so columns and constraints are compared as well as names. Sorting by
  // name keeps a different order of creation from counting as a difference.
  constexpr std::string_view kLayout = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name";
  EXPECT_EQ(raw_query(kLayout), query_at(ordinary, kLayout));
  // WAL mode is recorded in the database file, so it has to survive the rename and be seen by a
  // connection that never set it.
  EXPECT_EQ(raw_query("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(raw_query("SELECT key, value FROM schema_version"), std::vector<std::string>{"version|6"});

  // It is used and opened again like any other.
  ASSERT_TRUE(run(storage->kv_put("m", "k", bytes("v"), 1)));
  // The first storage is released before the second open, so the value read below has come from
  // the file.
  storage.reset();
  auto again = open(1, true);
  ASSERT_TRUE(again);
  auto got = run(again->kv_get("m", "k"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(text(**got), "v");
}

// What cannot be cleared from the sibling's name leaves the database to the ordinary road.
TEST_F(DatabaseTest, ASiblingNameThatCannotBeClearedDoesNotStopTheOpen) {
  const std::filesystem::path sibling = db_path_.string() + ".new";
  // A directory with something in it cannot be removed as a plain file can, so the sibling's name
  // stays taken.
  std::filesystem::create_directories(sibling / "content");
  auto storage = open(1, true);
  ASSERT_TRUE(storage);
  EXPECT_EQ(raw_query("SELECT key, value FROM schema_version"), std::vector<std::string>{"version|6"});
  // The open must work around the obstacle without deleting what it found there.
  EXPECT_TRUE(std::filesystem::is_directory(sibling / "content"));
}

}  // namespace
}  // namespace kyr::core::testing
