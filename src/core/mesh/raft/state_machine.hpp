#pragma once
// KyrStateMachine: applies committed `KyrCommand`s to a node's mesh database.
//
// It runs on one thread (the Raft loop, or the apply thread beside it), over a
// connection of its own or the one of the Raft log's writer (`open_shared`), its
// batches at synchronous=NORMAL (the Raft log is the durable record, and the applied
// id commits with the effects). An open batch holds the connection's mutex until it
// commits or is rolled back. Entries apply inside one `BEGIN IMMEDIATE`
// transaction, a batch, each under a savepoint of its own: expired-key sweep, the
// command's effects, its audit row, the request id with its reply;
// `raft_last_applied_log_id` (the last entry's) is written once, as the batch commits.
// A batch commits all of it or none of it, so after a crash the stored applied id
// matches the stored effects, and the entries after it come again from the Raft log (an
// entry at or below the applied id is skipped).
//
// A batch commits once it holds `BatchLimits::entries` entries or is older than
// `BatchLimits::age` (checked as entries arrive), and on `flush`. The default, one
// entry, commits every entry at once. Other connections see an entry only after its
// batch committed: `committed_index`. KV notifications and registry events follow the
// commit. A failed commit rolls the batch back; the entries already answered are kept
// and applied again, in order, before anything else.
//
// Refusals that every node reaches alike (validation, trust, constraint, missing
// rows) roll the entry's effects back, keep a `failed` audit row and the applied id,
// and reply `CommandResponse::Error`: the log moves on. Anything that may succeed on a
// second try (busy, I/O, disk full, memory, crypto) rolls the entry back and is
// returned as the error, for the engine to retry.
//
// Not thread-safe: one thread applies at a time. `drain_events` may be called
// from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/errors/storage_error.hpp"
#include "core/mesh/raft/command_envelope.hpp"
#include "core/mesh/raft/command_response.hpp"
#include "core/mesh/raft/remembered_requests.hpp"
#include "core/mesh/storage/mesh_records.hpp"
#include "core/mesh/storage/raft_rows.hpp"
#include "core/mesh/storage/wal_checkpointer.hpp"
#include "core/security/value_encryption.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/types/kyr_command.hpp"

namespace kyr::core::mesh {

struct MeshConnection;

inline constexpr std::string_view kStateMachineLogTarget = "kyr_core::mesh::raft_v2::state_machine";

// What the registry view learns after each applied command, in log order.
struct RegistryEvent {
  enum class Kind { Applied, StateReloaded };
  Kind kind = Kind::Applied;
  KyrCommand command;
  std::uint64_t index = 0;
  std::uint64_t term = 0;
  // The entry's proposal time: the view's times, alike on every node.
  std::int64_t proposed_at_ms = 0;
  // RevokeTrustPolicy: registry rows changed by the revocation.
  std::vector<std::string> quarantined;
  std::vector<std::string> terminated;
};

// A key/value change: "{module}:{key}" and the new value (none for a deletion).
using KvNotifier = std::function<void(const std::string& key, const std::optional<std::vector<std::uint8_t>>& value)>;

// When an open batch commits: at this many entries, or once this old.
struct BatchLimits {
  std::size_t entries = 1;
  std::chrono::milliseconds age{0};
};

class KyrStateMachine {
 public:
  static constexpr std::size_t kEventCapacity = 10'000;
  static constexpr int kTtlSweepLimit = 1000;
  // Entries (and their bytes) an uncommitted batch may hold, whatever the limits say.
  static constexpr std::size_t kMaxBatchEntries = 4096;
  static constexpr std::size_t kMaxBatchBytes = 64U << 20;

  // Opens a connection of its own on the mesh database at `path` (schema already in
  // place) and reads the persisted applied id.
  static StorageResult<std::unique_ptr<KyrStateMachine>> open(const std::filesystem::path& path,
                                                              const security::ValueKey& key);
  // The same over `conn`, the Raft log writer's connection to `path`: one page cache
  // for both, where a commit on either of two connections made the other read its
  // pages again. Each batch lowers the connection to synchronous NORMAL and raises it
  // to FULL again when it ends.
  static StorageResult<std::unique_ptr<KyrStateMachine>> open_shared(std::shared_ptr<MeshConnection> conn,
                                                                     const std::filesystem::path& path,
                                                                     const security::ValueKey& key);
  ~KyrStateMachine();
  KyrStateMachine(const KyrStateMachine&) = delete;
  KyrStateMachine& operator=(const KyrStateMachine&) = delete;

  // Applies the entry at `index` whose buffer is `envelope_bytes`. At or below the
  // persisted applied index: nothing happens and the reply is Success. `membership`,
  // when given, is written as `raft_membership` in the same transaction.
  StorageResult<CommandResponse> apply(std::uint64_t index, std::span<const std::uint8_t> envelope_bytes,
                                       const std::optional<StoredMembership>& membership = std::nullopt);

  // Commits the open batch; nothing to do without one. A failure leaves the entries to
  // be applied again by the next `apply` or `flush`.
  StorageResult<void> flush();
  void set_batch_limits(BatchLimits limits) { limits_ = limits; }
  [[nodiscard]] bool has_pending() const { return !pending_.empty(); }
  // The Raft log's writer waits for the connection this state machine shares with it.
  [[nodiscard]] bool log_waiting() const;

  // Applied so far, committed or not (what the engine is told).
  [[nodiscard]] std::uint64_t applied_index() const { return applied_ ? applied_->index : 0; }
  [[nodiscard]] const std::optional<LogId>& applied_log_id() const { return applied_; }
  // Applied and committed: what other connections and snapshots see. Any thread; raised
  // only once the entries' events are queued (event_watermark covers them).
  [[nodiscard]] std::uint64_t committed_index() const { return committed_.load(std::memory_order_acquire); }

  void set_kv_notifier(KvNotifier notifier) { kv_notifier_ = std::move(notifier); }
  // Called (on the applying thread) after events were queued; must not block.
  void set_event_wakeup(std::function<void()> wakeup);
  // Everything queued so far, oldest first.
  std::vector<RegistryEvent> drain_events();
  // Index of the newest queued event: a proposer may wait until the view has it.
  [[nodiscard]] std::uint64_t event_watermark() const;

  // Snapshot side: the database file, the value key, and the connection for installs.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const security::ValueKey& value_key() const { return key_; }
  MeshConnection& connection() { return *conn_; }
  // Its commits hand WAL checkpoints to `checkpointer` instead of running them inline on
  // the applying thread.
  void use_checkpointer(std::shared_ptr<WalCheckpointer> checkpointer);
  // After an install replaced the state: the new applied id, and one StateReloaded.
  void reloaded(const LogId& applied);
  // What an installed snapshot remembers, in place of what this node did; called with
  // the install committed and no batch open.
  void replace_remembered(RememberedRequests remembered) { remembered_ = std::move(remembered); }

 private:
  // An applied entry of the open batch: what is needed to apply it again, and what
  // follows its commit.
  struct Pending {
    LogId id;
    UnixSeconds applied_at = 0;  // the entry's own time, stamped on the applied id
    std::vector<std::uint8_t> bytes;
    std::optional<StoredMembership> membership;
    std::vector<std::pair<std::string, std::optional<std::vector<std::uint8_t>>>> notifications;
    std::optional<RegistryEvent> event;
  };
  struct Applied {
    CommandResponse reply;
    Pending pending;
  };

  KyrStateMachine(std::filesystem::path path, const security::ValueKey& key, std::shared_ptr<MeshConnection> conn);
  static StorageResult<std::unique_ptr<KyrStateMachine>> open_on(std::shared_ptr<MeshConnection> conn,
                                                                 const std::filesystem::path& path,
                                                                 const security::ValueKey& key, bool shared);
  // The connection's mutex, taken once for an apply or flush and kept while a batch is
  // open; `release_if_closed` gives it back once none is.
  void hold_connection();
  void release_if_closed();
  // Shared connection only: synchronous NORMAL for a batch, FULL after it.
  StorageResult<void> lower_sync();
  void restore_sync();
  void push_event(RegistryEvent event);
  // Under the connection lock.
  StorageResult<Applied> apply_entry(std::uint64_t index, std::span<const std::uint8_t> envelope_bytes,
                                     const std::optional<StoredMembership>& membership);
  StorageResult<void> open_batch();
  StorageResult<void> commit_batch();
  void drop_batch();
  bool batch_due() const;

  std::filesystem::path path_;
  security::ValueKey key_;
  std::shared_ptr<MeshConnection> conn_;
  bool shared_ = false;
  // Declared before `batch_`: a batch still open at destruction rolls back first.
  std::unique_lock<std::mutex> hold_;
  std::shared_ptr<WalCheckpointer> checkpointer_;
  std::optional<LogId> applied_;
  std::atomic<std::uint64_t> committed_{0};
  KvNotifier kv_notifier_;

  BatchLimits limits_;
  std::optional<sqlite::Transaction> batch_;
  std::chrono::steady_clock::time_point batch_opened_;
  std::deque<Pending> pending_;
  std::size_t pending_bytes_ = 0;
  bool replay_ = false;  // the batch was lost: apply `pending_` again first
  RememberedRequests remembered_;

  mutable std::mutex events_mutex_;
  std::deque<RegistryEvent> events_;
  std::uint64_t watermark_ = 0;
  std::function<void()> wakeup_;
};

// The persisted applied id of the database behind `c` (inside a job or transaction).
StorageResult<std::optional<LogId>> read_applied_log_id(MeshConnection& c, const security::ValueKey& key);
// Writes `raft_last_applied_log_id` (inside the caller's transaction).
StorageResult<void> write_applied_log_id(MeshConnection& c, const security::ValueKey& key, const LogId& id,
                                         UnixSeconds now);
StorageResult<void> write_stored_membership(MeshConnection& c, const security::ValueKey& key,
                                            const StoredMembership& membership, UnixSeconds now);

}  // namespace kyr::core::mesh
