/*
 * Defines the SQLite index of the bundle cache and how its connection is opened. One function
 * applies two scripts in order, first the bundle tables and counters, then the blob references.
 * Another hands that function and the same options to `create_whole`, so a new index file and an
 * existing one get their tables from one source.
 */
#include "host/bundle_cache/cache_index_schema.hpp"

#include <chrono>
#include <string_view>

#include "core/sqlite/create_whole.hpp"

namespace kyr::host {

namespace {

// Can run on an index that is already filled: tables and indexes are made only where missing, and
// OR IGNORE leaves a counter that has a row at its present value instead of setting it back to 0.
constexpr std::string_view kSchema = R"sql(-- SQLite schema for bundle cache metadata
-- This schema tracks bundles, GC history, and cache statistics

-- Bundle metadata table
CREATE TABLE IF NOT EXISTS bundles (
    checksum TEXT PRIMARY KEY NOT NULL,
    path TEXT NOT NULL,
    size INTEGER NOT NULL,
    stored_at INTEGER NOT NULL,       -- Unix timestamp
    last_verified INTEGER,            -- Unix timestamp of last verification
    access_count INTEGER DEFAULT 0,
    last_accessed INTEGER             -- Unix timestamp
);

CREATE INDEX IF NOT EXISTS idx_bundles_stored_at
    ON bundles(stored_at);

CREATE INDEX IF NOT EXISTS idx_bundles_last_accessed
    ON bundles(last_accessed);

-- GC history (for diagnostics and monitoring)
CREATE TABLE IF NOT EXISTS gc_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_at INTEGER NOT NULL,
    bundles_removed INTEGER NOT NULL,
    bytes_freed INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL
);

-- Cache statistics
CREATE TABLE IF NOT EXISTS cache_stats (
    key TEXT PRIMARY KEY NOT NULL,
    value INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

-- Initialize statistics counters
INSERT OR IGNORE INTO cache_stats (key, value, updated_at)
VALUES
    ('total_bundles', 0, 0),
    ('total_bytes', 0, 0),
    ('total_fetches', 0, 0),
    ('total_verifications', 0, 0);
)sql";

// The blob store's key -> checksum index; its checksums keep their bytes from collection.
constexpr std::string_view kBlobRefsSchema = R"sql(
CREATE TABLE IF NOT EXISTS blob_refs (
    module_id TEXT NOT NULL,
    key TEXT NOT NULL,
    checksum TEXT NOT NULL,
    PRIMARY KEY (module_id, key)
);
CREATE INDEX IF NOT EXISTS idx_blob_refs_checksum
    ON blob_refs(checksum);
-- References were once kept per instance ("name@version/instance"), which a reload
-- orphaned; they belong to the name and version. A reference already kept in the new
-- form is newer and wins.
UPDATE OR IGNORE blob_refs SET module_id = substr(module_id, 1, instr(module_id, '/') - 1)
    WHERE instr(module_id, '/') > 0;
DELETE FROM blob_refs WHERE instr(module_id, '/') > 0;
)sql";

}  // namespace

core::sqlite::OpenOptions cache_index_options() {
  core::sqlite::OpenOptions options;
  // A statement that meets another connection's lock retries for up to five seconds before it
  // fails as busy.
  options.busy_timeout = std::chrono::milliseconds(5000);
  // SQLite then does no locking of its own on the connection, so two threads must never use it at
  // once.
  options.serialized = false;
  // WAL with NORMAL survives a crash of the process; the index never decides whether a
  // bundle is present (its synced file does), so a lost last commit after a power cut
  // costs only counters and times.
  options.pragmas.push_back({"synchronous", "NORMAL"});
  return options;
}

core::sqlite::SqliteResult<void> apply_cache_index_schema(core::sqlite::Database& db) {
  if (auto r = db.execute_script(kSchema); !r) return r;
  // Moves old references as well: for "app@1/x", instr gives 6 and substr keeps 5 characters,
  // "app@1". Where that module and key already have a row, the update is ignored and the old row
  // keeps its slash, which the DELETE then clears. The DELETE must stay after the UPDATE, or it
  // would drop references not yet moved.
  return db.execute_script(kBlobRefsSchema);
}

core::sqlite::SqliteResult<bool> create_cache_index_with_schema(const std::filesystem::path& path) {
  return core::sqlite::create_whole(path, cache_index_options(), apply_cache_index_schema);
}

}  // namespace kyr::host
