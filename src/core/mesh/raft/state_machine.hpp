#pragma once
// KyrStateMachine: applies committed `KyrCommand`s to a node's mesh database.
//
// It runs on the Raft loop thread, synchronously, over a connection of its own
// (synchronous=NORMAL: the Raft log is the durable record, and the applied id commits
// with the effects). One entry is one `BEGIN IMMEDIATE` transaction: expired-key
// sweep, the command's effects, its audit row, the request id with its reply, and
// `raft_last_applied_log_id`. Either all of it commits or none of it does, so an
// entry handed in again after a restart (at or below the applied id) is skipped.
//
// Refusals that every node reaches alike (validation, trust, constraint, missing
// rows) roll the effects back, commit a `failed` audit row and the applied id, and
// reply `CommandResponse::Error`: the log moves on. Anything that may succeed on a
// second try (busy, I/O, disk full, memory, crypto) rolls everything back and is
// returned as the error, for the engine to retry.
//
// Not thread-safe: one thread applies (the Raft loop). `drain_events` may be called
// from any thread.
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
#include "core/mesh/storage/mesh_records.hpp"
#include "core/mesh/storage/raft_rows.hpp"
#include "core/mesh/storage/wal_checkpointer.hpp"
#include "core/security/value_encryption.hpp"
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

class KyrStateMachine {
 public:
  static constexpr std::size_t kEventCapacity = 10'000;
  static constexpr int kTtlSweepLimit = 1000;

  // Opens a connection of its own on the mesh database at `path` (schema already in
  // place) and reads the persisted applied id.
  static StorageResult<std::unique_ptr<KyrStateMachine>> open(const std::filesystem::path& path,
                                                              const security::ValueKey& key);
  ~KyrStateMachine();
  KyrStateMachine(const KyrStateMachine&) = delete;
  KyrStateMachine& operator=(const KyrStateMachine&) = delete;

  // Applies the entry at `index` whose buffer is `envelope_bytes`. At or below the
  // persisted applied index: nothing happens and the reply is Success. `membership`,
  // when given, is written as `raft_membership` in the same transaction.
  StorageResult<CommandResponse> apply(std::uint64_t index, std::span<const std::uint8_t> envelope_bytes,
                                       const std::optional<StoredMembership>& membership = std::nullopt);

  [[nodiscard]] std::uint64_t applied_index() const { return applied_ ? applied_->index : 0; }
  [[nodiscard]] const std::optional<LogId>& applied_log_id() const { return applied_; }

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

 private:
  KyrStateMachine(std::filesystem::path path, const security::ValueKey& key, std::shared_ptr<MeshConnection> conn);
  void push_event(RegistryEvent event);

  std::filesystem::path path_;
  security::ValueKey key_;
  std::shared_ptr<MeshConnection> conn_;
  std::shared_ptr<WalCheckpointer> checkpointer_;
  std::optional<LogId> applied_;
  KvNotifier kv_notifier_;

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
