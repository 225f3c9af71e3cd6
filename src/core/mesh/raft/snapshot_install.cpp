/*
 * Turns decoded snapshot content into rows, in an order that keeps failures cheap. The applied
 * index is compared first, then pending entries are flushed, the remembered request ids are
 * checked in memory and the KV values are sealed. After that the connection is locked and a
 * transaction opens, in which old rows go out, new rows come in and the applied id and membership
 * follow. The state machine's memory is updated last, after the commit, so an error return leaves
 * it matching what the database holds.
 */
#include "core/mesh/raft/snapshot_install.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/mesh/raft/snapshot_format.hpp"
#include "core/mesh/storage/kv_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"

namespace kyr::core::mesh {

namespace {

// Values are bound by position with no column list, so the cells must come in the table's column
// order. A row with three cells yields "VALUES (?, ?, ?)".
sqlite::SqliteResult<void> insert_table_row(MeshConnection& c, const SnapshotTableRow& row) {
  std::string sql = fmt::format("INSERT INTO {} VALUES (", row.table->name);
  for (std::size_t i = 0; i < row.cells.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  auto st = c.cache.prepare(c.db, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  for (std::size_t i = 0; i < row.cells.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    const auto& cell = row.cells[i];
    sqlite::SqliteResult<void> ok;
    // A cell holds exactly one alternative, so one of these five tests binds it; monostate stands
    // for SQL NULL.
    if (std::holds_alternative<std::monostate>(cell)) ok = (*st)->bind_null(at);
    if (const auto* v = std::get_if<std::int64_t>(&cell)) ok = (*st)->bind_int64(at, *v);
    if (const auto* v = std::get_if<std::string>(&cell)) ok = (*st)->bind_text(at, *v);
    if (const auto* v = std::get_if<std::vector<std::uint8_t>>(&cell)) ok = (*st)->bind_blob(at, *v);
    if (const auto* v = std::get_if<double>(&cell)) ok = (*st)->bind_double(at, *v);
    if (!ok) return ok;
  }
  return (*st)->run();
}

}  // namespace

StorageResult<InstallOutcome> install_snapshot(KyrStateMachine& sm, std::span<const std::uint8_t> data,
                                               UnixSeconds now) {
  auto content = read_snapshot(data);
  if (!content) return fail(StorageError::custom(content.error()));
  const LogId applied{LeaderId{content->last_log_term, 0}, content->last_log_index};
  // Equal counts as applied: with index 10 applied, a snapshot at 10 stops here and one at 11 goes
  // on.
  if (applied.index <= sm.applied_index()) return InstallOutcome::AlreadyApplied;
  // Entries applied before it commit first: the install needs the connection to itself.
  if (auto ok = sm.flush(); !ok) return fail(std::move(ok.error()));

  // What it remembers is checked before anything is written: rows a later entry
  // would collide with, or an id twice, refuse the whole snapshot.
  RememberedRequests remembered;
  {
    std::vector<RememberedRequests::Row> rows;
    for (const auto& row : content->table_rows) {
      if (row.table->name != "raft_applied_requests") continue;
      // The form was checked on read: a 16-byte id, then the index and time.
      rows.push_back(RememberedRequests::Row::of(std::get<std::vector<std::uint8_t>>(row.cells[0]),
                                                 std::get<std::int64_t>(row.cells[1]),
                                                 std::get<std::int64_t>(row.cells[2])));
    }
    if (auto ok = remembered.reset(std::move(rows), applied.index); !ok) {
      return fail(StorageError::custom(fmt::format("Failed to import table raft_applied_requests: {}", ok.error())));
    }
  }

  // Encryption before the transaction: the connection is held for SQL only. The rows
  // are the storage import's, written by its own steps.
  std::uint64_t skipped_system = 0;
  auto sealed = seal_snapshot_rows(sm.value_key(), std::move(content->kv_rows), skipped_system);
  if (!sealed) return fail(std::move(sealed.error()));

  auto& c = sm.connection();
  // Taken after the flush, because flush locks this same mutex itself.
  std::lock_guard lock(c.mutex);
  auto txn = sqlite::Transaction::begin(c.db, sqlite::Transaction::Mode::Immediate);
  if (!txn) return fail(db_error(std::move(txn.error())));
  if (auto ok = clear_kv_for_import(c); !ok) return fail(db_error(std::move(ok.error())));
  // The inserts below are plain INSERTs, so a row left from before could collide with one carried
  // in.
  for (const auto& table : kCarriedTables) {
    if (auto ok = c.db.execute_script(fmt::format("DELETE FROM {}", table.name)); !ok) {
      return fail(db_error(std::move(ok.error())));
    }
  }
  if (auto ok = insert_snapshot_rows(c, *sealed); !ok) {
    return fail(StorageError::custom(fmt::format("Failed to import KV data: {}", ok.error().to_string())));
  }
  for (const auto& row : content->table_rows) {
    if (auto ok = insert_table_row(c, row); !ok) {
      return fail(StorageError::custom(fmt::format("Failed to import table {}: {}", row.table->name, ok.error().to_string())));
    }
  }
  // Written in the same transaction as the rows, so a restart cannot find new rows beside an old
  // applied id.
  if (auto ok = write_applied_log_id(c, sm.value_key(), applied, now); !ok) return fail(std::move(ok.error()));
  if (auto ok = write_stored_membership(c, sm.value_key(), content->membership, now); !ok) {
    return fail(std::move(ok.error()));
  }
  if (auto ok = txn->commit(); !ok) return fail(db_error(std::move(ok.error())));
  KYR_LOG_INFO(kStateMachineLogTarget,
               fmt::format("Snapshot installation complete: last_applied updated to {}, membership with {} nodes",
                           log_id_json(applied), content->membership.membership.nodes.size()));
  // Memory changes once the commit has succeeded. The request ids go in before reloaded, which
  // announces the new state to event readers.
  sm.replace_remembered(std::move(remembered));
  sm.reloaded(applied);
  return InstallOutcome::Installed;
}

}  // namespace kyr::core::mesh
