#pragma once
// The state machine as libraft's `raft_fsm` (version 3).
//
// - apply: the entry's index is `raft_last_applied + 1` (the engine does not pass it);
//   `*result` points at the adapter's reply slot, valid until the next apply, which
//   the proposer's callback copies at once. A transient failure returns RAFT_IOERR.
// - snapshot (loop): opens the read cut; snapshot_async (engine's worker): builds the
//   KYRS bytes; snapshot_finalize (loop): frees them and ends the cut. The cut starts
//   by committing the open batch, so the snapshot holds every applied entry. Storing the
//   snapshot is the io's `snapshot_put`, not the builder's.
// - restore: installs unless at or below the applied id; frees the buffer either way.
// - After each apply, once the committed configuration has moved and no change is
//   pending, it is written as `raft_membership` with the entry.
//
// Every callback runs on libraft's loop except snapshot_async; none lets an exception
// out into the engine.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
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
  int build_into(struct raft_buffer* bufs[], unsigned* n_bufs);
  std::optional<StoredMembership> membership_change();

  KyrStateMachine& sm_;
  Clock clock_;
  struct raft_fsm fsm_ {};
  struct raft* raft_ = nullptr;
  IndexSource next_index_;
  std::function<void()> batch_open_;
  CommandResponse reply_;
  std::unique_ptr<SnapshotBuilder> builder_;
  std::uint64_t stored_configuration_index_ = 0;

  struct Queued {
    std::uint64_t index = 0;
    std::vector<std::uint8_t> bytes;
    std::optional<StoredMembership> membership;
  };
  bool defer_ = false;
  bool drain_failed_ = false;
  std::deque<Queued> queued_;
};

}  // namespace kyr::core::mesh
