#pragma once
// RaftLogStore: the Raft engine's log store over the node's mesh database. The log,
// the vote and the log pointers are `__system__` rows (encrypted like every value).
// The engine calls one operation at a time.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "core/common/result.hpp"
#include "core/mesh/raft/raft_storage_error.hpp"
#include "core/mesh/storage/raft_rows.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"

namespace kyr::core::mesh {

template <class T>
using RaftStorageResult = ResultOf<T, RaftStorageError>;

struct LogState {
  std::optional<LogId> last_purged_log_id;
  std::optional<LogId> last_log_id;
};

struct AppliedState {
  std::optional<LogId> last_applied_log_id;
  StoredMembership membership;
};

class RaftLogStore {
 public:
  explicit RaftLogStore(std::shared_ptr<SqliteStorage> storage) : storage_(std::move(storage)) {}

  [[nodiscard]] const std::shared_ptr<SqliteStorage>& storage() const { return storage_; }

  // Stores the vote, then checkpoints the WAL; succeeds only after the checkpoint.
  boost::asio::awaitable<RaftStorageResult<void>> save_vote(const Vote& vote);
  boost::asio::awaitable<RaftStorageResult<void>> save_committed_log_id(const std::optional<LogId>& committed);
  // Deletes the rows after `last` up to the first missing one and stores `last` as
  // the last log id, all in one transaction: a failure changes nothing.
  boost::asio::awaitable<RaftStorageResult<void>> delete_logs_after(const LogId& last);
  // Deletes the rows after the stored purge point up to `upto` and stores `upto` as the
  // purge point, in one transaction.
  boost::asio::awaitable<RaftStorageResult<void>> purge_logs_upto(const LogId& upto);
  // The entries of [start, end) up to the first missing row, in index order.
  boost::asio::awaitable<RaftStorageResult<std::vector<Entry>>> read_log_entries(std::uint64_t start,
                                                                               std::uint64_t end);
  boost::asio::awaitable<RaftStorageResult<LogState>> read_log_state();

 private:
  std::shared_ptr<SqliteStorage> storage_;
};

// A failure inside a log transaction: the message names the step that failed.
using StepResult = StorageResult<std::optional<std::string>>;
// Inside a job: runs `steps` inside "BEGIN IMMEDIATE TRANSACTION" ... "COMMIT". The
// error is a BEGIN that failed; a message is the first failing step (or the COMMIT),
// after which the transaction has been rolled back.
StepResult log_transaction(MeshConnection& c, const std::function<std::optional<std::string>()>& steps);

// Inside a job, in the caller's transaction: deletes raft_log_<first>, <first + 1>, ...
// up to the first missing row. The error names the index that failed.
std::optional<std::string> delete_log_rows_from(MeshConnection& c, std::uint64_t first);
// Inside a job, in the caller's transaction: deletes the rows of [first, last].
std::optional<std::string> purge_log_rows(MeshConnection& c, std::uint64_t first, std::uint64_t last);

// The state machine's applied state as stored. `in_memory` (the state machine's last
// applied id) takes the stored id when it is empty; the stored id is returned.
boost::asio::awaitable<RaftStorageResult<AppliedState>> load_applied_state(SqliteStorage& storage,
                                                                          std::optional<LogId>& in_memory);

}  // namespace kyr::core::mesh
