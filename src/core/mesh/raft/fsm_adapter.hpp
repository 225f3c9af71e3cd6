#pragma once
// The state machine as libraft's `raft_fsm` (version 3).
//
// - apply: the entry's index is `raft_last_applied + 1` (the engine does not pass it);
//   `*result` points at the adapter's reply slot, valid until the next apply, which
//   the proposer's callback copies at once. A transient failure returns RAFT_IOERR.
// - snapshot (loop): opens the read cut; snapshot_async (engine's worker): builds the
//   KYRS bytes; snapshot_finalize (loop): frees them and ends the cut. The cut starts
//   by committing the open batch, so the snapshot holds every applied entry. Storing the
//   snapshot is the io's `snapshot_put`, not the builder's. With an apply thread and
//   async snapshots, the loop only marks the index: the apply thread opens the cut once
//   it has committed through it, before any later entry, and snapshot_async waits for
//   it, so the loop never waits behind the state machine's commit.
// - restore: installs unless at or below the applied id; frees the buffer either way.
// - After each apply, once the committed configuration has moved and no change is
//   pending, it is written as `raft_membership` with the entry.
//
// Every callback runs on libraft's loop except snapshot_async; none lets an exception
// out into the engine.
//
// With an apply thread (`start_apply_thread`), apply only queues the entry: the loop
// releases what it queued once the engine call is over, and the thread applies the
// released entries in order, one commit per run, and hands their replies on. The loop
// then does no database work for an entry, so elections, log completions and peers'
// answers never wait behind the state machine.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// libraft's header declares its functions without C linkage guards.
extern "C" {
#include <raft.h>
}

#include "core/mesh/raft/command_response.hpp"
#include "core/mesh/raft/snapshot_builder.hpp"
#include "core/mesh/raft/state_machine.hpp"

namespace kyr::core::mesh {

class FsmAdapter {
 public:
  using IndexSource = std::function<std::uint64_t()>;
  using Clock = std::function<std::int64_t()>;  // Unix seconds, for snapshot headers

  // Async builds off the loop and needs an io with async work (raft_io version 2);
  // OnLoop builds inside `snapshot`, for ios without it (libraft's test fixture).
  enum class SnapshotMode { Async, OnLoop };

  explicit FsmAdapter(KyrStateMachine& sm, Clock clock = {}, SnapshotMode mode = SnapshotMode::Async);
  FsmAdapter(const FsmAdapter&) = delete;
  FsmAdapter& operator=(const FsmAdapter&) = delete;
  ~FsmAdapter();

  // The engine this adapter serves: its last applied index and configuration.
  void attach(struct raft* raft) { raft_ = raft; }
  // Tests: where the next entry's index comes from instead of the engine.
  void set_index_source(IndexSource source) { next_index_ = std::move(source); }
  // Called after an apply that left the state machine's batch open (the owner commits
  // it once the loop is free).
  void set_batch_open_hook(std::function<void()> hook) { batch_open_ = std::move(hook); }
  // With deferral on, an entry the engine applies while this node follows is queued (and
  // the batch-open hook called) and applied by `drain`, which the owner calls once the
  // engine call has returned: a follower's answer to the leader does not wait for the
  // state machine. Anything else the engine asks of the state machine drains first.
  void set_deferred_apply(bool on) { defer_ = on; }
  // Applies the queued entries in order; a failed one stays first in the queue for the
  // next call, and until one succeeds the engine's applies wait for the queue.
  StorageResult<void> drain();
  [[nodiscard]] bool has_queued() const { return !queued_.empty(); }

  // Replies of entries the apply thread committed, in index order, and the committed
  // index after them.
  struct Committed {
    std::vector<std::pair<std::uint64_t, CommandResponse>> replies;
    std::uint64_t committed = 0;
  };
  // Called on the apply thread after each commit; must not block.
  using CommittedHook = std::function<void(Committed)>;
  // From here on every applied entry is queued for the thread `kyr-raft-sm`. Loop only,
  // before the engine starts applying.
  void start_apply_thread(CommittedHook hook);
  [[nodiscard]] bool has_apply_thread() const { return thread_.joinable(); }
  // Hands what the engine applied so far to the apply thread. Loop only, outside any
  // engine call.
  void release();
  // Releases, then waits until the apply thread has committed everything (the state
  // machine is then the loop's until it releases again). An error when the thread
  // cannot apply or commit at the moment.
  StorageResult<void> settle();
  // Commits what was released and ends the thread; idempotent.
  void stop_apply_thread();

  struct raft_fsm* fsm() { return &fsm_; }
  KyrStateMachine& state_machine() { return sm_; }
  // The reply of the last apply.
  const CommandResponse& reply() const { return reply_; }

  // The adapter behind `fsm`, as the callbacks find it.
  static FsmAdapter& of(struct raft_fsm* fsm) { return *static_cast<FsmAdapter*>(fsm->data); }

 private:
  static int apply_cb(struct raft_fsm* fsm, const struct raft_buffer* buf, void** result);
  static int snapshot_cb(struct raft_fsm* fsm, struct raft_buffer* bufs[], unsigned* n_bufs);
  static int snapshot_async_cb(struct raft_fsm* fsm, struct raft_buffer* bufs[], unsigned* n_bufs);
  static int snapshot_finalize_cb(struct raft_fsm* fsm, struct raft_buffer* bufs[], unsigned* n_bufs);
  static int restore_cb(struct raft_fsm* fsm, struct raft_buffer* buf);

  std::uint64_t next_index() const;
  int build_into(SnapshotBuilder& builder, struct raft_buffer* bufs[], unsigned* n_bufs);
  std::optional<StoredMembership> membership_change();

  KyrStateMachine& sm_;
  Clock clock_;
  struct raft_fsm fsm_ {};
  struct raft* raft_ = nullptr;
  IndexSource next_index_;
  std::function<void()> batch_open_;
  CommandResponse reply_;
  std::unique_ptr<SnapshotBuilder> builder_;
  // The last build's bytes, lent to the engine from snapshot_async to snapshot_finalize.
  std::vector<std::uint8_t> built_;
  std::atomic<std::size_t> last_snapshot_bytes_{0};
  std::uint64_t stored_configuration_index_ = 0;

  struct Queued {
    std::uint64_t index = 0;
    std::vector<std::uint8_t> bytes;
    std::optional<StoredMembership> membership;
  };
  bool defer_ = false;
  bool drain_failed_ = false;
  std::deque<Queued> queued_;

  void apply_thread_run();
  // Applies `batch` in order and commits; what could not be applied stays in `batch`.
  void apply_batch(std::deque<Queued>& batch);
  // Apply thread: opens the cut asked for at `index`, all of it committed, and hands it
  // to the waiting snapshot_async.
  void open_cut(std::uint64_t index);
  // Apply thread, apply_mutex_ held: a cut still waiting is failed with `error`.
  void fail_cut_locked(StorageError error);

  CommittedHook committed_hook_;
  std::thread thread_;
  std::deque<Queued> staged_;  // loop only: applied by the engine, not yet released
  std::mutex apply_mutex_;
  std::condition_variable apply_wake_;
  std::condition_variable apply_idle_;
  std::deque<Queued> released_;  // under apply_mutex_
  bool applying_ = false;        // under apply_mutex_: a batch is in the thread's hands
  bool stopping_ = false;        // under apply_mutex_
  std::optional<StorageError> apply_failure_;  // under apply_mutex_: the last run's
  // A cut the loop asked the apply thread for, at the engine's last applied index.
  struct Cut {
    std::uint64_t index = 0;
    std::unique_ptr<SnapshotBuilder> builder;  // opened, until snapshot_async takes it
    std::optional<StorageError> error;         // or why it could not be
    bool settled = false;                      // opened or failed
    [[nodiscard]] bool waiting() const { return !settled; }
  };
  std::optional<Cut> cut_;  // under apply_mutex_
  std::condition_variable cut_done_;
  bool cut_asked_ = false;  // loop only: from snapshot to snapshot_finalize
  // Apply thread only: replies applied but not committed yet (a failed commit applies
  // their entries again).
  std::vector<std::pair<std::uint64_t, CommandResponse>> uncommitted_;
};

}  // namespace kyr::core::mesh
