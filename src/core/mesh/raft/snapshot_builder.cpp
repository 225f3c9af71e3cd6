/*
 * Turns one read transaction on the database into the bytes of a snapshot. `begin` opens the
 * connection, starts the transaction and reads the applied id and the membership inside it;
 * `build` then feeds the kv rows, decrypted, and after them the carried tables to a
 * SnapshotWriter. Both share that transaction, so `build` has to run between `begin` and `finish`:
 * after the COMMIT its queries could see newer rows than the id in the header. The destructor
 * calls `finish`, which covers a cut that is dropped early.
 */
#include "core/mesh/raft/snapshot_builder.hpp"

#include <fmt/format.h>

#include "core/mesh/raft/snapshot_format.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"

namespace kyr::core::mesh {

namespace {

StorageError db_fail(sqlite::SqliteError e) { return StorageError::database(std::move(e)); }

// A `__system__` value in clear, or none.
StorageResult<std::optional<std::string>> system_text(sqlite::Database& db, const security::ValueKey& key,
                                                      std::string_view name) {
  auto st = db.prepare("SELECT value FROM kv_store WHERE module_id = '__system__' AND key = ?1");
  if (!st) return fail(db_fail(std::move(st.error())));
  if (auto ok = st->bind_text(1, name); !ok) return fail(db_fail(std::move(ok.error())));
  auto row = st->step();
  if (!row) return fail(db_fail(std::move(row.error())));
  // No such row is a success with an empty optional, so the caller can tell a database that has
  // applied nothing from a failed read.
  if (!*row) return std::optional<std::string>{};
  auto clear = security::decrypt_value(key, st->column_blob(0));
  if (!clear) return fail(std::move(clear.error()));
  return std::optional<std::string>(std::string(clear->begin(), clear->end()));
}

}  // namespace

SnapshotBuilder::~SnapshotBuilder() { finish(); }

StorageResult<std::unique_ptr<SnapshotBuilder>> SnapshotBuilder::begin(const std::filesystem::path& path,
                                                                       const security::ValueKey& key) {
  sqlite::OpenOptions options;
  options.create = false;
  options.read_only = true;
  options.wal = false;  // the database's own mode stays
  // One thread at a time uses a cut (opened, built, ended in turn): SQLite's lock per
  // call would be a sixth of the build.
  options.serialized = false;
  auto db = sqlite::Database::open(path, options);
  if (!db) return fail(db_fail(std::move(db.error())));
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<SnapshotBuilder> b(new SnapshotBuilder(std::move(*db), key));
  if (auto ok = b->db_.execute_script("BEGIN DEFERRED"); !ok) return fail(db_fail(std::move(ok.error())));
  // Set before the reads below, so that an early return from them destroys `b` and its destructor
  // still ends the transaction.
  b->open_ = true;
  // The first read fixes the cut; applies after it are not seen.
  auto applied = system_text(b->db_, key, kRaftLastAppliedKey);
  if (!applied) return fail(std::move(applied.error()));
  if (*applied) {
    auto id = parse_optional_log_id(**applied);
    if (!id) return fail(StorageError::serialization(id.error()));
    // With no stored id, or a stored "none", `applied_` keeps its default and the header is
    // written from that.
    if (*id) b->applied_ = **id;
  }
  auto membership = system_text(b->db_, key, kRaftMembershipKey);
  if (!membership) return fail(std::move(membership.error()));
  if (*membership) {
    auto parsed = parse_stored_membership(**membership);
    if (!parsed) return fail(StorageError::serialization(parsed.error()));
    b->membership_ = std::move(*parsed);
  }
  return b;
}

StorageResult<std::vector<std::uint8_t>> SnapshotBuilder::build(std::int64_t created_at, std::size_t expected_bytes) {
  SnapshotWriter writer(applied_.index, applied_.leader_id.term, membership_);
  writer.reserve(expected_bytes);
  {
    // `__system__` rows stay out: the header and the membership section already carry the applied
    // id and the membership.
    auto st = db_.prepare(
        "SELECT module_id, key, value, updated_at, expires_at FROM kv_store WHERE module_id <> '__system__' "
        "ORDER BY module_id, key");
    if (!st) return fail(db_fail(std::move(st.error())));
    while (true) {
      auto more = st->step();
      if (!more) return fail(db_fail(std::move(more.error())));
      if (!*more) break;
      // The snapshot holds the value in clear; `read_snapshot` takes no key.
      auto clear = security::decrypt_value(key_, st->column_blob_view(2));
      if (!clear) return fail(std::move(clear.error()));
      // The text views belong to the current row, so the writer has to take its copy before the
      // next step. Column 4 is tested for NULL first, which keeps "no expiry" apart from an expiry
      // of 0.
      writer.add_kv(st->column_text_view(0), st->column_text_view(1), *clear, st->column_int64(3),
                    st->column_is_null(4) ? std::nullopt : std::optional<std::int64_t>(st->column_int64(4)));
    }
  }
  // Each row's cells borrow the statement's current row, read before it steps again.
  std::vector<SnapshotCellView> cells;
  for (const auto& table : kCarriedTables) {
    // Names and orders are our own constants, never input.
    auto st = db_.prepare(fmt::format("SELECT * FROM {} ORDER BY {}", table.name, table.order_by));
    if (!st) return fail(db_fail(std::move(st.error())));
    // Restarts for each table, since the row key made from it has to be unique just within that
    // table's module.
    std::uint64_t ordinal = 0;
    while (true) {
      auto more = st->step();
      if (!more) return fail(db_fail(std::move(more.error())));
      if (!*more) break;
      cells.clear();
      for (int i = 0; i < st->column_count(); ++i) {
        // The alternative is picked by number because the writer stores that number as the cell's
        // tag.
        switch (st->column_type(i)) {
          case sqlite::ColumnType::Null: cells.emplace_back(std::in_place_index<0>); break;
          case sqlite::ColumnType::Integer: cells.emplace_back(std::in_place_index<1>, st->column_int64(i)); break;
          case sqlite::ColumnType::Text: cells.emplace_back(std::in_place_index<2>, st->column_text_view(i)); break;
          case sqlite::ColumnType::Blob: cells.emplace_back(std::in_place_index<3>, st->column_blob_view(i)); break;
          case sqlite::ColumnType::Float: cells.emplace_back(std::in_place_index<4>, st->column_double(i)); break;
        }
      }
      writer.add_table_row(table, ordinal++, cells);
    }
  }
  return std::move(writer).finish(created_at);
}

// May be called more than once: the flag is cleared first, so a later call, such as the
// destructor's, does nothing.
void SnapshotBuilder::finish() {
  if (!open_) return;
  open_ = false;
  (void)db_.execute_script("COMMIT");
}

}  // namespace kyr::core::mesh
