#pragma once
// LogStorage: the storage half of the consensus engine's I/O. The log, the term and
// vote and the snapshot are `__system__` rows of the node database, written on a
// connection of its own (synchronous FULL, so a write is on disk before its callback)
// by one writer thread that takes jobs first in, first out.
//
// The state machine may share that connection (`connection`), so that the two never
// drop each other's page cache: every use on either side holds the connection's mutex,
// and the writer runs its jobs at synchronous FULL whatever the other left.
//
// Threading: every method is called on the Raft loop thread. Callbacks of queued jobs
// are posted to the loop's executor in the order the jobs were queued. The blocking
// methods (load, bootstrap, set_term, set_vote) wait for the writer to reach them, so
// they also see every job queued before.
#include "core/mesh/raft/raft_io_types.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/common/files.hpp"
#include "core/common/result.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh/storage/wal_checkpointer.hpp"
#include "core/security/value_encryption.hpp"
#include "core/types/raft_entry.hpp"

namespace kyr::core::mesh {

inline constexpr std::string_view kLogStorageTarget = "kyr_core::mesh::raft_v2::log_storage";
inline constexpr std::string_view kRaftCurrentSnapshotKey = "raft_current_snapshot";
inline constexpr std::string_view kRaftSnapshotMetaKey = "raft_snapshot_meta";

// Row kinds of the stored log (the engine's own type numbers differ).
enum class LogRowKind : std::uint8_t { Barrier = 0, Command = 1, Configuration = 3 };

// One stored log row: varint term, varint leader, varint index, varint kind, then the
// engine's buffer verbatim.
struct LogRow {
  std::uint64_t term = 0;
  std::uint64_t leader = 0;  // of a command, the leader that proposed it; else 0
  std::uint64_t index = 0;
  LogRowKind kind = LogRowKind::Command;
  std::vector<std::uint8_t> data;
  bool operator==(const LogRow&) const = default;
};

std::vector<std::uint8_t> encode_log_row(const LogRow& row);
// The reader's text on failure: a short row, an unknown kind or a bad varint.
ResultOf<LogRow, std::string> decode_log_row(std::span<const std::uint8_t> bytes);
// The engine's entry type for a row kind, and back; none for a type we do not store.
unsigned short raft_type_of(LogRowKind kind);
std::optional<LogRowKind> row_kind_of(unsigned short raft_type);

// `raft_snapshot_meta`: {"index":I,"term":T,"configuration_index":C,"servers":[{"id":N,"address":"A","role":R}]}
struct SnapshotMeta {
  struct Server {
    std::uint64_t id = 0;
    std::string address;
    int role = RAFT_VOTER;
    bool operator==(const Server&) const = default;
  };
  std::uint64_t index = 0;
  std::uint64_t term = 0;
  std::uint64_t configuration_index = 0;
  std::vector<Server> servers;
  bool operator==(const SnapshotMeta&) const = default;
};
std::string snapshot_meta_json(const SnapshotMeta& meta);
ResultOf<SnapshotMeta, std::string> parse_snapshot_meta(std::string_view text);

// The leader stored with a command entry, read from the entry's buffer; 0 when unknown.
using EntryLeaderFn = std::function<std::uint64_t(std::span<const std::uint8_t>)>;

// What `load` found, with the engine's memory (raft_malloc) for the parts it takes over.
struct LoadedLog {
  raft_term term = 0;
  raft_id voted_for = 0;
  raft_snapshot* snapshot = nullptr;
  raft_index start_index = 1;
  raft_entry* entries = nullptr;
  std::size_t n_entries = 0;
};
// Frees what `load` allocated, for the cases where the engine never took it.
void free_loaded_log(LoadedLog& loaded);
void free_raft_snapshot(raft_snapshot* snapshot);

class LogStorage {
 public:
  struct Options {
    std::filesystem::path path;  // the node database, its schema already in place
    security::ValueKey key;
    EntryLeaderFn leader_of;     // null: the command envelope's leader
    UnixClock clock;             // row timestamps; null: the system clock
    // Rows purged per transaction behind a taken snapshot: each slice holds the writer
    // well under a millisecond, where a whole purge held it for several.
    std::uint64_t purge_slice_rows = 128;
    // Makes the WAL file's written bytes durable (tests fail it); null: fdatasync.
    std::function<int(int fd)> sync_wal;
  };
  using Done = std::function<void(int status)>;
  using SnapshotDone = std::function<void(raft_snapshot* snapshot, int status)>;

  // Frames of a WAL whose pages are `page_size` bytes that make the checkpoint threshold.
  static int checkpoint_frames(std::int64_t page_size);
  // Opens the connection and starts the writer. Fails when the connection cannot be
  // opened or does not run with synchronous FULL (or EXTRA).
  static ResultOf<std::unique_ptr<LogStorage>, std::string> open(Options options,
                                                                 boost::asio::any_io_executor loop);
  LogStorage(const LogStorage&) = delete;
  LogStorage& operator=(const LogStorage&) = delete;
  // Runs the queued jobs to their end; their callbacks are still posted.
  ~LogStorage();

  // RAFT_CORRUPT for a gap or an unreadable row, RAFT_IOERR for a database failure;
  // `errmsg` says which.
  int load(LoadedLog& out, std::string& errmsg);
  // RAFT_CANTBOOTSTRAP once any `raft_` row exists; otherwise term 1 and the
  // configuration as entry 1.
  int bootstrap(const raft_configuration& configuration, std::string& errmsg);
  int set_term(raft_term term, std::string& errmsg);
  int set_vote(raft_id server_id, std::string& errmsg);

  // Encodes the entries now; appends queued back to back commit in one transaction
  // with `raft_last_log_id`, and `done` gets 0 only after that commit is on disk. A
  // failed statement or commit rolls the transaction back and gives RAFT_IOERR; so does
  // a failed sync, which also stops the writes.
  void append(const raft_entry* entries, unsigned n, Done done);
  // Deletes the rows from `index` on (queued behind earlier appends).
  void truncate(raft_index index);
  // Stores the snapshot and its metadata; with `trailing` 0, deletes every row in the
  // same transaction. Otherwise the rows up to its index less `trailing` go after it, a
  // slice per transaction between the appends queued behind it, each slice with the
  // purge point it reached; any other job waits until all of them are gone. A taken
  // snapshot (`trailing` not 0) is sealed off the caller's thread and queued after, so
  // its buffers must stay valid until `done`, and one is put at a time (as the engine
  // does); it needs no place among the appends queued meanwhile.
  void snapshot_put(unsigned trailing, const raft_snapshot& snapshot, Done done);
  void snapshot_get(SnapshotDone done);
  // Waits until every job queued so far has run, a snapshot being sealed included. On
  // the thread that puts snapshots.
  void drain();

  [[nodiscard]] raft_term current_term() const { return term_; }
  // The writer's connection, for a state machine that shares it (under its mutex).
  [[nodiscard]] const std::shared_ptr<MeshConnection>& connection() const { return conn_; }
  // Runs the database's WAL checkpoints off the writer; other connections on the database
  // (the state machine's) attach to it too. None when it could not start.
  [[nodiscard]] const std::shared_ptr<WalCheckpointer>& checkpointer() const { return checkpointer_; }
  // Set by the first failed write (append, truncate, term, vote or snapshot). From then
  // on every write is refused with RAFT_IOERR and nothing more reaches the database: the
  // engine's memory may already differ from what is stored, and a later write could
  // leave a gap or overwrite an entry the engine thinks is missing. Reads go on.
  [[nodiscard]] bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  struct AppendJob {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows;  // key, sealed value
    std::vector<std::uint8_t> sealed_last;                                  // raft_last_log_id
    Done done;
  };
  struct WorkJob {
    // Runs on the writer thread; its status goes to `done` (may be null).
    std::function<int(MeshConnection&)> work;
    Done done;
    // Committed unsynced under the connection's mutex and synced once it is released,
    // before `done`, as appends are: for large writes that others' commits would wait on.
    bool sync_off_connection = false;
  };
  using Job = std::variant<AppendJob, WorkJob>;

  LogStorage(std::shared_ptr<MeshConnection> conn, Options options, boost::asio::any_io_executor loop);
  void enqueue(Job job);
  // Queues `work` and waits for its status.
  int run_and_wait(std::function<int(MeshConnection&)> work);
  void writer_loop();
  void run_appends(std::vector<AppendJob>& batch);
  // Purges the next slice of the rows a snapshot left, up to `purge_upto_`.
  void purge_slice();
  // Under the connection's mutex, before a job: back to synchronous FULL if another user
  // left it lower; a failure to do so stops the writes.
  void ensure_full_sync();
  // Under the connection's mutex: lowers it to synchronous NORMAL for a commit synced
  // by sync_wal() afterwards; false (left at FULL) where the WAL cannot be synced so.
  bool lower_sync_for_wal();
  // Outside the connection's mutex: the WAL's bytes written so far to disk. An error
  // text on failure.
  std::optional<std::string> sync_wal();
  // sync_wal() after a commit made at NORMAL: 0, or logged, the writes stopped and
  // RAFT_IOERR.
  int sync_committed(std::string_view operation);
  void post_done(Done done, int status);
  std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> clear);
  // The job that stores a sealed snapshot and its metadata.
  WorkJob snapshot_job(unsigned trailing, raft_index index, raft_term term, std::vector<std::uint8_t> sealed_data,
                       std::vector<std::uint8_t> sealed_meta, Done done);
  // Marks the storage failed (logged once); returns RAFT_IOERR for the caller to pass on.
  int fail_stop(std::string_view operation, std::string_view error);
  int put_vote(const Vote& vote, std::string_view operation, std::string& errmsg);
  UnixSeconds now() const;

  std::shared_ptr<MeshConnection> conn_;
  std::shared_ptr<WalCheckpointer> checkpointer_;
  Options options_;
  boost::asio::any_io_executor loop_;
  raft_term term_ = 0;          // the stored term, kept for set_vote
  raft_index next_index_ = 1;   // the index of the next entry appended, queued jobs counted
  std::optional<std::uint64_t> purge_upto_;  // rows still to purge behind a snapshot; writer only
  std::atomic<bool> failed_{false};
  std::string wal_path_;  // empty: not in WAL mode, appends commit with synchronous FULL
  UniqueFd wal_fd_;       // writer only; opened at the first append

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread writer_;
  std::thread sealer_;  // seals the taken snapshot being put; joined before the writer stops
};

}  // namespace kyr::core::mesh
