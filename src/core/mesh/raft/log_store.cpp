/*
 * Keeps a Raft log, its vote and its log pointers as system rows of a key-value table, one row per
 * log index, and reads them back. Each operation is a coroutine that hands its database work to
 * the shared storage object. Operations that change log rows together with a pointer seal the
 * pointer first, then run one job that does both inside log_transaction, so rows and pointer
 * cannot disagree after a failure. Reads fetch raw rows in a job and decrypt and decode them
 * afterwards. Errors come back as values tagged with the subject and verb that failed.
 */
#include "core/mesh/raft/log_store.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/mesh/storage/kv_rows.hpp"
#include "core/types/log_entry_codec.hpp"

namespace kyr::core::mesh {

namespace {

using Subject = RaftStorageError::Subject;
using Verb = RaftStorageError::Verb;
using Bytes = std::vector<std::uint8_t>;

RaftStorageError logs_write(std::string message) { return storage_io_error(Subject::Logs, Verb::Write, std::move(message)); }
RaftStorageError logs_read(std::string message) { return storage_io_error(Subject::Logs, Verb::Read, std::move(message)); }

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }


// Above this many indexes a purge looks up the rows there are.
constexpr std::uint64_t kPurgeByIndexLimit = 65536;

// The indexes of the log rows stored, read from their keys.
sqlite::SqliteResult<std::vector<std::uint64_t>> log_row_indexes(MeshConnection& c) {
  // The backtick is the character right after the underscore, so this half-open range holds just
  // the keys that begin with raft_log_. Rows come back in no promised order, so a caller has to
  // filter each index itself.
  auto stmt = c.cache.prepare(c.db, "SELECT key FROM kv_store WHERE module_id = ? AND key >= 'raft_log_' AND key < 'raft_log`'");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ok = (*stmt)->bind_text(1, kSystemModule); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::uint64_t> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    const std::string key = (*stmt)->column_text(0);
    // The prefix raft_log_ is 9 characters long, and the range in the query guarantees that each
    // key has it.
    const std::string_view digits = std::string_view(key).substr(9);
    std::uint64_t index = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The whole suffix must parse as a number, and that number must build the same key again.
    // Otherwise a purge by index would delete a different row from the one read here.
    if (ec == std::errc() && ptr == digits.data() + digits.size() && raft_log_key(index) == key) out.push_back(index);
  }
  return out;
}

}  // namespace

StepResult log_transaction(MeshConnection& c, const std::function<std::optional<std::string>()>& steps) {
  // IMMEDIATE takes the write lock at once, so a busy database shows up here, before any step has
  // run, and not halfway through the steps.
  if (auto ok = c.db.execute_script("BEGIN IMMEDIATE TRANSACTION"); !ok) return fail(db_error(std::move(ok.error())));
  std::optional<std::string> failed = steps();
  if (!failed) {
    if (auto ok = c.db.execute_script("COMMIT"); !ok) {
      failed = fmt::format("Failed to commit log transaction: {}", db_error(std::move(ok.error())).to_string());
    }
  }
  // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail, hence
  // the check. The result of the ROLLBACK is dropped so that the message of the first failure is
  // the one returned.
  if (failed && c.db.in_transaction()) (void)c.db.execute_script("ROLLBACK");
  // A failed step travels as a message inside a successful result. Callers must therefore test
  // both layers: the result for a failed BEGIN, then the optional for a failed step or COMMIT.
  return failed;
}

std::optional<std::string> delete_log_rows_from(MeshConnection& c, std::uint64_t first) {
  // An index past the last u64 has no row to look at.
  for (std::uint64_t i = first; i != 0; ++i) {
    auto deleted = kv_delete_row(c, kSystemModule, raft_log_key(i));
    if (!deleted) return fmt::format("Failed to delete entry {}: {}", i, db_error(std::move(deleted.error())).to_string());
    // A delete that found no row marks the end of the log. With rows 5, 6, 7 and 9 and a first
    // index of 5, the loop removes 5 to 7, finds nothing at 8 and stops, so 9 stays.
    if (!*deleted) break;
  }
  return std::nullopt;
}

// Unlike delete_log_rows_from, a missing row does not end the work, so the range may have holes or
// reach below the oldest row. An empty range, with first above last, deletes nothing and succeeds.
std::optional<std::string> purge_log_rows(MeshConnection& c, std::uint64_t first, std::uint64_t last) {
  auto purge = [&](std::uint64_t i) -> std::optional<std::string> {
    if (auto ok = kv_delete_row(c, kSystemModule, raft_log_key(i)); !ok) {
      return fmt::format("Failed to purge entry {}: {}", i, db_error(std::move(ok.error())).to_string());
    }
    return std::nullopt;
  };
  // The order test comes first because the unsigned subtraction would wrap if first were above
  // last. From first 0, a last of 65535 still goes index by index, while 65536 takes the branch
  // that looks up the rows.
  if (first <= last && last - first < kPurgeByIndexLimit) {
    // The exit test sits after the purge because last may be the largest u64, where a condition of
    // i <= last would never turn false.
    for (std::uint64_t i = first;; ++i) {
      if (auto failed = purge(i)) return failed;
      if (i == last) break;
    }
  } else if (first <= last) {
    // A wide range: visit the rows that exist instead of every index in it.
    auto indexes = log_row_indexes(c);
    if (!indexes) return fmt::format("Failed to purge entry {}: {}", first, db_error(std::move(indexes.error())).to_string());
    for (auto i : *indexes) {
      if (i < first || i > last) continue;
      if (auto failed = purge(i)) return failed;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<RaftStorageResult<void>> RaftLogStore::save_vote(const Vote& vote) {
  const Bytes encoded = encode_vote(vote);
  if (auto ok = co_await storage_->put_system_key(kRaftVoteKey, encoded); !ok) {
    co_return fail(storage_io_error(Subject::Vote, Verb::Write, fmt::format("Failed to save vote: {}", ok.error().to_string())));
  }
  // The vote row is already written at this point. An error from the checkpoint therefore does not
  // mean that the old vote is still stored.
  if (auto ok = co_await storage_->checkpoint_for_vote(); !ok) {
    co_return fail(storage_io_error(Subject::Vote, Verb::Write,
                                    fmt::format("Failed to checkpoint WAL after vote write: {}", ok.error().to_string())));
  }
  co_return RaftStorageResult<void>{};
}

boost::asio::awaitable<RaftStorageResult<void>> RaftLogStore::save_committed_log_id(
    const std::optional<LogId>& committed) {
  const std::string json = log_id_json(committed);
  if (auto ok = co_await storage_->put_system_key(kRaftCommittedKey, bytes_of(json)); !ok) {
    co_return fail(logs_write(fmt::format("Failed to save committed log id: {}", ok.error().to_string())));
  }
  co_return RaftStorageResult<void>{};
}

boost::asio::awaitable<RaftStorageResult<void>> RaftLogStore::delete_logs_after(const LogId& last) {
  // Sealed here because kv_put_row stores the bytes it is given, while save_committed_log_id hands
  // clear text to put_system_key. Doing it before the job also means that a failed encryption
  // leaves the database untouched.
  auto sealed = security::encrypt_value(storage_->key(), bytes_of(log_id_json(last)));
  if (!sealed) co_return fail(logs_write(fmt::format("Failed to save last_log_id: {}", sealed.error().to_string())));
  const UnixSeconds now = storage_->now();
  // The job owns copies of what it needs. With a last index of 7, deletion starts at 8; with the
  // largest u64 the sum wraps to 0, which delete_log_rows_from takes as nothing to delete.
  auto body = [first = last.index + 1, sealed = std::move(*sealed), now](MeshConnection& c) -> StepResult {
    return log_transaction(c, [&]() -> std::optional<std::string> {
      if (auto failed = delete_log_rows_from(c, first)) return failed;
      if (auto ok = kv_put_row(c, kSystemModule, kRaftLastLogKey, sealed, now); !ok) {
        return fmt::format("Failed to save last_log_id: {}", db_error(std::move(ok.error())).to_string());
      }
      return std::nullopt;
    });
  };
  auto done = co_await storage_->run<std::optional<std::string>>("Task join error: {}", nullptr, std::move(body));
  if (!done) co_return fail(logs_write(fmt::format("Failed to delete logs: {}", done.error().to_string())));
  if (*done) co_return fail(logs_write(std::move(**done)));
  co_return RaftStorageResult<void>{};
}

boost::asio::awaitable<RaftStorageResult<void>> RaftLogStore::purge_logs_upto(const LogId& upto) {
  // Rows up to the stored purge point are gone already; an unreadable point counts as none.
  std::uint64_t first = 0;
  // A lower start only costs extra work, since purging missing rows is harmless. With a stored
  // point of 100 and upto at 150, rows 101 to 150 are purged; without a usable point the range
  // starts at 0.
  if (auto stored = co_await storage_->get_system_key(kRaftLastPurgedKey); stored && *stored) {
    if (auto id = parse_optional_log_id(text_of(**stored)); id && *id) first = (*id)->index + 1;
  }
  auto sealed = security::encrypt_value(storage_->key(), bytes_of(log_id_json(upto)));
  if (!sealed) {
    co_return fail(logs_write(fmt::format("Failed to save last_purged_log_id: {}", sealed.error().to_string())));
  }
  const UnixSeconds now = storage_->now();
  auto body = [first, last = upto.index, sealed = std::move(*sealed), now](MeshConnection& c) -> StepResult {
    return log_transaction(c, [&]() -> std::optional<std::string> {
      if (auto failed = purge_log_rows(c, first, last)) return failed;
      if (auto ok = kv_put_row(c, kSystemModule, kRaftLastPurgedKey, sealed, now); !ok) {
        return fmt::format("Failed to save last_purged_log_id: {}", db_error(std::move(ok.error())).to_string());
      }
      return std::nullopt;
    });
  };
  auto done = co_await storage_->run<std::optional<std::string>>("Task join error: {}", nullptr, std::move(body));
  if (!done) co_return fail(logs_write(fmt::format("Failed to purge logs: {}", done.error().to_string())));
  if (*done) co_return fail(logs_write(std::move(**done)));
  co_return RaftStorageResult<void>{};
}

boost::asio::awaitable<RaftStorageResult<std::vector<Entry>>> RaftLogStore::read_log_entries(std::uint64_t start,
                                                                                           std::uint64_t end) {
  struct Rows {
    std::vector<Bytes> stored;  // from `start` on, contiguous
    // The index and error of a failed fetch, kept beside the rows read before it so that those are
    // still decoded first.
    std::optional<std::pair<std::uint64_t, StorageError>> failed;
  };
  const UnixSeconds now = storage_->now();
  auto body = [start, end, now](MeshConnection& c) -> StorageResult<Rows> {
    Rows rows;
    // The range is half-open, so a start equal to or above end gives an empty result and no error.
    for (std::uint64_t i = start; i < end; ++i) {
      auto row = kv_get_row(c, kSystemModule, raft_log_key(i), now);
      if (!row) {
        rows.failed.emplace(i, db_error(std::move(row.error())));
        break;
      }
      if (!*row) break;  // a gap ends the run
      rows.stored.push_back(std::move(**row));
    }
    return rows;
  };
  auto rows = co_await storage_->run<Rows>("Failed to get KV: {}", nullptr, std::move(body));
  if (!rows) co_return fail(logs_read(fmt::format("Failed to read log entry {}: {}", start, rows.error().to_string())));
  std::vector<Entry> entries;
  entries.reserve(rows->stored.size());
  // Follows the index of the row being decoded, for the error text. Counting up from start is
  // right because the job stops at the first gap.
  std::uint64_t index = start;
  for (const auto& stored : rows->stored) {
    auto clear = security::decrypt_value(storage_->key(), stored);
    if (!clear) {
      co_return fail(logs_read(fmt::format("Failed to read log entry {}: {}", index, clear.error().to_string())));
    }
    auto entry = decode_log_entry(*clear);
    if (!entry) co_return fail(logs_read(entry.error().to_string()));
    entries.push_back(std::move(*entry));
    ++index;
  }
  // Reported only after the earlier rows decoded, so the error with the lowest index wins. The
  // entries are not returned in this case, because a shortened list would look like a log that
  // ends at a gap.
  if (rows->failed) {
    co_return fail(logs_read(
        fmt::format("Failed to read log entry {}: {}", rows->failed->first, rows->failed->second.to_string())));
  }
  co_return entries;
}

boost::asio::awaitable<RaftStorageResult<LogState>> RaftLogStore::read_log_state() {
  LogState state;
  auto last = co_await storage_->get_system_key(kRaftLastLogKey);
  if (!last) co_return fail(logs_read(fmt::format("Failed to read last_log_id: {}", last.error().to_string())));
  // A missing row leaves the id empty and is no error, as for a log that was never written. Text
  // that does not parse fails the whole read.
  if (*last) {
    auto id = parse_optional_log_id(text_of(**last));
    if (!id) co_return fail(logs_read(fmt::format("Failed to deserialize last_log_id: {}", id.error())));
    state.last_log_id = *id;
  }
  auto purged = co_await storage_->get_system_key(kRaftLastPurgedKey);
  if (!purged) {
    co_return fail(logs_read(fmt::format("Failed to read last_purged_log_id: {}", purged.error().to_string())));
  }
  if (*purged) {
    // Text that does not parse leaves the purge point empty, the same reading purge_logs_upto
    // gives it. A failed fetch of the row, handled above, is still an error.
    if (auto id = parse_optional_log_id(text_of(**purged)); id) state.last_purged_log_id = *id;
  }
  co_return state;
}

boost::asio::awaitable<RaftStorageResult<AppliedState>> load_applied_state(SqliteStorage& storage,
                                                                          std::optional<LogId>& in_memory) {
  auto fail_sm = [](std::string message) {
    return storage_io_error(Subject::StateMachine, Verb::Read, std::move(message));
  };
  AppliedState state;
  auto applied = co_await storage.get_system_key(kRaftLastAppliedKey);
  if (!applied) {
    co_return fail(fail_sm(fmt::format("Failed to read last_applied_log_id: {}", applied.error().to_string())));
  }
  if (*applied) {
    auto id = parse_optional_log_id(text_of(**applied));
    if (!id) co_return fail(fail_sm(fmt::format("Failed to deserialize last_applied_log_id: {}", id.error())));
    state.last_applied_log_id = *id;
  }
  // Runs before the membership is read, so the caller's id stays set even if a later step here
  // fails. An id already in memory is kept, even where the stored one differs.
  if (!in_memory && state.last_applied_log_id) in_memory = state.last_applied_log_id;
  auto membership = co_await storage.get_system_key(kRaftMembershipKey);
  if (!membership) {
    co_return fail(fail_sm(fmt::format("Failed to read raft_membership: {}", membership.error().to_string())));
  }
  // Without a stored row the membership keeps its default value, and the load still succeeds.
  if (*membership) {
    auto stored = parse_stored_membership(text_of(**membership));
    if (!stored) co_return fail(fail_sm(fmt::format("Failed to deserialize raft_membership: {}", stored.error())));
    state.membership = std::move(*stored);
  }
  co_return state;
}

}  // namespace kyr::core::mesh
