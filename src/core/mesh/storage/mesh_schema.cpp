/*
 * Creates the mesh database's tables, brings older databases up to the current layout and checks
 * the result. init_mesh_schema is the way in: it decides whether the database is new, then runs
 * migrate_mesh_schema, inside a transaction if it is. The migration creates what is missing,
 * rewrites old trust policy values, adds late columns and records the version last.
 * verify_mesh_schema and read_schema_version only read, and the latter also feeds the version step
 * of the migration. Errors travel back as SqliteResult values, and the first one ends the work.
 */
#include "core/mesh/storage/mesh_schema.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace kyr::core::mesh {

namespace {

constexpr std::string_view kLogTarget = "kyr_core::mesh::storage::sqlite";

// Runs on new and existing databases alike, hence IF NOT EXISTS throughout. That clause skips a
// table that is already there, even if its columns differ, so a column added to this text reaches
// older databases only through a matching add_column call in migrate_mesh_schema. For the same
// reason an index on such a column does not belong here: on an old table the script would fail
// before the column could be added. The index on kv_store's expires_at is therefore created later.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    key TEXT PRIMARY KEY,
    value INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS raft_log (
    idx INTEGER PRIMARY KEY,
    term INTEGER NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    context BLOB NOT NULL DEFAULT x''
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_raft_log_term ON raft_log(term);
CREATE TABLE IF NOT EXISTS raft_state (
    key TEXT PRIMARY KEY,
    value BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS registry (
    module_id TEXT PRIMARY KEY,
    node_id TEXT NOT NULL,
    metadata TEXT NOT NULL,
    state INTEGER NOT NULL,
    version INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_registry_node_id ON registry(node_id);
CREATE TABLE IF NOT EXISTS routes (
    service_name TEXT PRIMARY KEY,
    node_ids TEXT NOT NULL,
    strategy INTEGER NOT NULL,
    version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS nodes (
    node_id TEXT PRIMARY KEY,
    address TEXT NOT NULL,
    state INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    labels TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS kv_store (
    module_id TEXT NOT NULL,
    key TEXT NOT NULL,
    value BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    expires_at INTEGER,
    PRIMARY KEY (module_id, key)
) STRICT;
CREATE INDEX IF NOT EXISTS idx_kv_store_module_prefix ON kv_store(module_id, key);
CREATE INDEX IF NOT EXISTS idx_kv_store_updated ON kv_store(updated_at);
CREATE TABLE IF NOT EXISTS module_manifests (
    module_id TEXT PRIMARY KEY,
    manifest_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_manifests_updated ON module_manifests(updated_at);
CREATE TABLE IF NOT EXISTS module_deployments (
    module_name TEXT NOT NULL,
    module_version TEXT NOT NULL,
    deployment_json TEXT NOT NULL,
    registered_at INTEGER NOT NULL,
    last_updated INTEGER NOT NULL,
    PRIMARY KEY (module_name, module_version)
);
CREATE INDEX IF NOT EXISTS idx_deployments_updated ON module_deployments(last_updated);
CREATE TABLE IF NOT EXISTS trust_policies (
    fingerprint TEXT PRIMARY KEY,
    public_key BLOB NOT NULL,
    name TEXT NOT NULL,
    tier TEXT NOT NULL,
    on_revoke TEXT NOT NULL,
    contact TEXT,
    added_at INTEGER NOT NULL,
    added_by TEXT NOT NULL,
    expires_at INTEGER,
    notes TEXT,
    revoked INTEGER NOT NULL DEFAULT 0,
    revoked_at INTEGER,
    revoked_by TEXT
);
CREATE INDEX IF NOT EXISTS idx_trust_tier ON trust_policies(tier);
CREATE INDEX IF NOT EXISTS idx_trust_revoked ON trust_policies(revoked);
CREATE INDEX IF NOT EXISTS idx_trust_expires ON trust_policies(expires_at);
CREATE INDEX IF NOT EXISTS idx_trust_lookup ON trust_policies(fingerprint, revoked, expires_at);
CREATE TABLE IF NOT EXISTS operators (
    fingerprint TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    public_key_pem TEXT NOT NULL,
    capabilities_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_operators_name ON operators(name);
CREATE TABLE IF NOT EXISTS modules (
    name TEXT PRIMARY KEY,
    version TEXT NOT NULL,
    metadata_json TEXT NOT NULL,
    registered_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_modules_updated ON modules(updated_at);
CREATE INDEX IF NOT EXISTS idx_modules_version ON modules(name, version);
CREATE TABLE IF NOT EXISTS audit_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    raft_index INTEGER NOT NULL,
    raft_term INTEGER NOT NULL,
    timestamp INTEGER NOT NULL,
    operation TEXT NOT NULL,
    target_type TEXT,
    target_id TEXT,
    actor_fingerprint TEXT,
    actor_name TEXT,
    result TEXT NOT NULL DEFAULT 'success' CHECK (result IN ('success', 'failed')),
    details_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_raft ON audit_entries(raft_index);
CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_entries(timestamp);
CREATE INDEX IF NOT EXISTS idx_audit_actor ON audit_entries(actor_fingerprint);
CREATE INDEX IF NOT EXISTS idx_audit_operation ON audit_entries(operation);
CREATE INDEX IF NOT EXISTS idx_audit_target ON audit_entries(target_type, target_id);
CREATE TABLE IF NOT EXISTS annotations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    target_type TEXT NOT NULL,
    target_id TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('note', 'warning', 'deprecated', 'example', 'see_also')),
    content TEXT NOT NULL,
    author_fingerprint TEXT NOT NULL,
    author_name TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (target_type, target_id, kind)
);
CREATE INDEX IF NOT EXISTS idx_annotations_target ON annotations(target_type, target_id);
CREATE INDEX IF NOT EXISTS idx_annotations_author ON annotations(author_fingerprint);
CREATE TABLE IF NOT EXISTS capability_overrides (
    module_name TEXT NOT NULL,
    module_version TEXT,
    grants_json TEXT NOT NULL DEFAULT '[]',
    revokes_json TEXT NOT NULL DEFAULT '[]',
    actor_fingerprint TEXT NOT NULL,
    actor_name TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    expires_at INTEGER,
    PRIMARY KEY (module_name, module_version)
);
CREATE INDEX IF NOT EXISTS idx_cap_overrides_expires ON capability_overrides(expires_at);
CREATE INDEX IF NOT EXISTS idx_cap_overrides_module ON capability_overrides(module_name);
)sql";

// Gives 1 when at least one row still holds a bare digit in either column, else 0; an empty table
// gives 0. The digits are quoted because both columns are TEXT.
constexpr std::string_view kTrustNeedsMigration =
    "SELECT COUNT(*) > 0 FROM trust_policies\n"
    "WHERE (tier IN ('0', '1', '2', '3') OR on_revoke IN ('0', '1', '2'))\n"
    "AND tier IS NOT NULL AND on_revoke IS NOT NULL";

// The new values carry their own double quotes, as JSON strings do. The ELSE branches matter
// because the WHERE also picks rows with just one old column: tier '1' with on_revoke
// '"Terminate"' becomes '"Trusted"' and leaves on_revoke as it was. Without ELSE, CASE would give
// NULL, which the NOT NULL columns refuse. Rewritten rows no longer match, so a second run changes
// nothing.
constexpr std::string_view kTrustMigrate =
    "UPDATE trust_policies\n"
    "SET tier = CASE tier\n"
    "    WHEN '0' THEN '\"Core\"'\n"
    "    WHEN '1' THEN '\"Trusted\"'\n"
    "    WHEN '2' THEN '\"Vendor\"'\n"
    "    WHEN '3' THEN '\"Deprecated\"'\n"
    "    ELSE tier\n"
    "END,\n"
    "on_revoke = CASE on_revoke\n"
    "    WHEN '0' THEN '\"BlockFuture\"'\n"
    "    WHEN '1' THEN '\"Quarantine\"'\n"
    "    WHEN '2' THEN '\"Terminate\"'\n"
    "    ELSE on_revoke\n"
    "END\n"
    "WHERE tier IN ('0', '1', '2', '3') OR on_revoke IN ('0', '1', '2')";

// Counts rows where either value does not both start and end with a double quote. It tests the
// form, not the name inside: '7' is counted, while any quoted text passes.
constexpr std::string_view kTrustValidate =
    "SELECT COUNT(*) FROM trust_policies\n"
    "WHERE (tier NOT LIKE '\"%\"' OR on_revoke NOT LIKE '\"%\"')\n"
    "AND tier IS NOT NULL AND on_revoke IS NOT NULL";

// Builds an error for conditions found by the code here and not reported by SQLite itself, such as
// a missing table, in the same type so that callers handle both alike.
sqlite::SqliteError schema_error(int code, std::string message) {
  return sqlite::SqliteError(sqlite::SqliteError::Kind::Step, code, std::move(message));
}

// The first column of the first row as an integer.
sqlite::SqliteResult<std::int64_t> query_int(sqlite::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A COUNT query gives a row even for an empty table, so this is reached only by a query that can
  // match nothing.
  if (!*row) return std::unexpected(schema_error(SQLITE_DONE, "Query returned no rows"));
  return stmt->column_int64(0);
}

// Runs one statement that takes no parameters; the multi-statement schema text goes through
// execute_script instead.
sqlite::SqliteResult<void> run(sqlite::Database& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

// Turns trust policies with integer codes into the JSON string form. It needs the trust_policies
// table, so it comes after the schema script. A probe that fails is treated like one that finds
// nothing, and the check of the stored values runs only after a rewrite.
sqlite::SqliteResult<void> migrate_trust_policies(sqlite::Database& db) {
  auto needed = query_int(db, kTrustNeedsMigration);
  if (!needed || *needed == 0) return {};
  KYR_LOG_INFO(kLogTarget, "Mission I074: Starting trust policy enum migration (integer -> JSON format)");
  if (auto ok = run(db, kTrustMigrate); !ok) return ok;
  // changes() tells of the latest write on this connection, so it has to be read before another
  // statement modifies rows.
  KYR_LOG_INFO(kLogTarget, fmt::format("Mission I074: Migrated {} trust policy rows to JSON format", db.changes()));
  auto invalid = query_int(db, kTrustValidate);
  if (!invalid) return std::unexpected(std::move(invalid.error()));
  // A value outside the known codes, say tier '7', is left alone by the rewrite and shows up here.
  // The error ends the migration before the version is recorded.
  if (*invalid > 0) {
    KYR_LOG_ERROR(kLogTarget,
                  fmt::format("Mission I074: Migration validation FAILED - {} rows still have invalid format", *invalid));
    return std::unexpected(schema_error(
        SQLITE_CONSTRAINT,
        fmt::format("Trust policy migration validation failed: {} rows have invalid enum format. This indicates a data "
                    "corruption issue that must be resolved manually.",
                    *invalid)));
  }
  KYR_LOG_INFO(kLogTarget, "Mission I074: Trust policy enum migration completed and validated successfully");
  return {};
}

// Adds a column when the table lacks it; a failed probe counts as missing.
sqlite::SqliteResult<void> add_column(sqlite::Database& db, std::string_view probe, std::string_view alter,
                                      std::string_view log_line) {
  // On a new database the schema script has already made the column, so the count is 1 and nothing
  // is altered or logged. If the probe failed, the ALTER is tried anyway and its own result
  // decides.
  auto count = query_int(db, probe);
  if (count && *count > 0) return {};
  if (auto ok = run(db, alter); !ok) return ok;
  KYR_LOG_INFO(kLogTarget, log_line);
  return {};
}

// The version row, or nothing when it is missing, out of range or unreadable.
std::optional<std::uint32_t> stored_version(sqlite::Database& db) {
  // The reason for a failed read is dropped here, because record_version answers all such cases
  // with an insert.
  auto version = read_schema_version(db);
  if (!version) return std::nullopt;
  return *version;
}

// Brings the version row to MESH_SCHEMA_VERSION: inserts it if none could be read, raises a lower
// one, leaves an equal one alone and refuses a higher one with SQLITE_SCHEMA.
sqlite::SqliteResult<void> record_version(sqlite::Database& db) {
  const auto version = stored_version(db);
  // If a row is there but its value could not be used, the insert hits the primary key on
  // 'version' and fails, so the odd value is reported as an error and not overwritten.
  if (!version) {
    auto stmt = db.prepare("INSERT INTO schema_version (key, value) VALUES ('version', ?)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ok = stmt->bind_int64(1, MESH_SCHEMA_VERSION); !ok) return ok;
    return stmt->run();
  }
  // There are no steps tied to single versions: the migrations before this call look at the actual
  // tables, so here only the number has to be raised.
  if (*version < MESH_SCHEMA_VERSION) {
    auto stmt = db.prepare("UPDATE schema_version SET value = ? WHERE key = 'version'");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ok = stmt->bind_int64(1, MESH_SCHEMA_VERSION); !ok) return ok;
    if (auto ok = stmt->run(); !ok) return ok;
    KYR_LOG_INFO(kLogTarget,
                 fmt::format("Schema migrated from version {} to version {}", *version, MESH_SCHEMA_VERSION));
    return {};
  }
  if (*version > MESH_SCHEMA_VERSION) {
    KYR_LOG_ERROR(kLogTarget, fmt::format("Schema version mismatch: database has version {}, code expects version {}. "
                                          "This may indicate the database was created by a newer version of KYR.",
                                          *version, MESH_SCHEMA_VERSION));
    return std::unexpected(schema_error(
        SQLITE_SCHEMA, fmt::format("Incompatible schema version: code version {}, database version {}. Cannot "
                                   "downgrade database schema.",
                                   MESH_SCHEMA_VERSION, *version)));
  }
  return {};
}

// The order counts: the script makes the tables that the later steps alter, expires_at must exist
// before its index, and the version is written last so that it is not raised when an earlier step
// failed.
sqlite::SqliteResult<void> migrate_mesh_schema(sqlite::Database& db) {
  if (auto ok = db.execute_script(kSchema); !ok) return ok;
  if (auto ok = migrate_trust_policies(db); !ok) return ok;
  // SQLite accepts a new NOT NULL column only with a non-null default; rows already there then
  // read as '{}', an empty label set.
  if (auto ok = add_column(db, "SELECT COUNT(*) FROM pragma_table_info('nodes') WHERE name = 'labels'",
                           "ALTER TABLE nodes ADD COLUMN labels TEXT NOT NULL DEFAULT '{}'",
                           "Mission I121: Added labels column to nodes table for placement validation");
      !ok) {
    return ok;
  }
  // This column may be NULL, so rows already there simply have no expiry time.
  if (auto ok = add_column(db, "SELECT COUNT(*) FROM pragma_table_info('kv_store') WHERE name = 'expires_at'",
                           "ALTER TABLE kv_store ADD COLUMN expires_at INTEGER",
                           "Mission I082: Added expires_at column to kv_store table for TTL support");
      !ok) {
    return ok;
  }
  // A partial index: rows without an expiry time are left out, so they add nothing to its size or
  // upkeep.
  if (auto ok = run(db, "CREATE INDEX IF NOT EXISTS idx_kv_store_expires ON kv_store(expires_at) WHERE expires_at IS "
                        "NOT NULL");
      !ok) {
    return ok;
  }
  return record_version(db);
}

}  // namespace

sqlite::SqliteResult<void> init_mesh_schema(sqlite::Database& db) {
  // Counts every object in the database, indexes as well as tables, so a database holding anything
  // at all is treated as existing.
  auto tables = query_int(db, "SELECT COUNT(*) FROM sqlite_master");
  if (!tables) return std::unexpected(std::move(tables.error()));
  // No transaction is opened on this path, so unless the caller holds one, each statement commits
  // by itself. A run that stops halfway can be repeated, since the steps skip what is already
  // done.
  if (*tables > 0) return migrate_mesh_schema(db);
  // A new database is made in one transaction: one synced commit instead of one per
  // statement, and a crash leaves no half-made schema.
  if (auto ok = db.execute_script("BEGIN IMMEDIATE"); !ok) return ok;
  // For a new database the caller must not have a transaction open, as SQLite refuses a BEGIN
  // inside another. A failed COMMIT lands in the same variable as a failed migration, so both lead
  // to the rollback.
  auto made = migrate_mesh_schema(db);
  if (made) made = db.execute_script("COMMIT");
  // The rollback's own result is ignored so that the caller gets the error that caused it.
  if (!made) (void)db.execute_script("ROLLBACK");
  return made;
}

// Checks that six core tables exist and stops at the first one missing. It looks at names only,
// not at columns, and does not cover the other tables of the schema, such as module_manifests or
// trust_policies.
sqlite::SqliteResult<void> verify_mesh_schema(sqlite::Database& db) {
  for (const char* table : {"raft_log", "raft_state", "registry", "routes", "nodes", "kv_store"}) {
    auto stmt = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ok = stmt->bind_text(1, table); !ok) return ok;
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // The count is 0 for a missing table, which is a normal query result and has to be turned into
    // an error here.
    if (!*row || stmt->column_int64(0) == 0) {
      return std::unexpected(schema_error(SQLITE_SCHEMA, fmt::format("Missing table: {}", table)));
    }
  }
  return {};
}

// Reads the version without changing anything. A missing row, a value that is no integer and one
// that does not fit 32 unsigned bits give separate errors; a database without the schema_version
// table already fails at prepare.
sqlite::SqliteResult<std::uint32_t> read_schema_version(sqlite::Database& db) {
  auto stmt = db.prepare("SELECT value FROM schema_version WHERE key = 'version'");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(schema_error(SQLITE_DONE, "Query returned no rows"));
  // schema_version is not a STRICT table, so its INTEGER column can still hold text such as 'abc'.
  // SQLite would convert that to 0 on an integer read, which would look like a real version.
  if (stmt->column_type(0) != sqlite::ColumnType::Integer) {
    return std::unexpected(schema_error(SQLITE_MISMATCH, "Invalid column type at index 0"));
  }
  const std::int64_t value = stmt->column_int64(0);
  // The check must come before the cast, which would wrap silently: 4294967296 would become 0 and
  // -1 would become 4294967295.
  if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(schema_error(SQLITE_RANGE, fmt::format("Integer {} out of range at index 0", value)));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace kyr::core::mesh
