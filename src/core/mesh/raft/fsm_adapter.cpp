#include "core/mesh/raft/fsm_adapter.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <set>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/mesh/raft/handoff_count.hpp"
#include "core/mesh/raft/snapshot_install.hpp"

namespace kyr::core::mesh {

namespace {

// How long the apply thread waits before it tries a failed apply or commit again.
constexpr auto kApplyRetryPause = std::chrono::milliseconds(50);

std::int64_t system_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace

FsmAdapter::FsmAdapter(KyrStateMachine& sm, Clock clock, SnapshotMode mode)
    : sm_(sm), clock_(clock ? std::move(clock) : Clock(system_seconds)) {
  fsm_.version = 3;
  fsm_.data = this;
  fsm_.apply = &apply_cb;
  fsm_.snapshot = &snapshot_cb;
  fsm_.restore = &restore_cb;
  fsm_.snapshot_finalize = &snapshot_finalize_cb;
  fsm_.snapshot_async = mode == SnapshotMode::Async ? &snapshot_async_cb : nullptr;
}

FsmAdapter::~FsmAdapter() { stop_apply_thread(); }

void FsmAdapter::start_apply_thread(CommittedHook hook) {
  if (thread_.joinable()) return;
  committed_hook_ = std::move(hook);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kyr-raft-sm");
    apply_thread_run();
  });
}

void FsmAdapter::release() {
  if (!thread_.joinable() || staged_.empty()) return;
  {
    std::lock_guard lock(apply_mutex_);
    for (auto& q : staged_) released_.push_back(std::move(q));
  }
  staged_.clear();
  count_raft_handoff(RaftHandoff::ToApply);
  apply_wake_.notify_one();
}

StorageResult<void> FsmAdapter::settle() {
  if (!thread_.joinable()) {
    auto drained = drain();
    if (!drained) return drained;
    return sm_.flush();
  }
  release();
  std::unique_lock lock(apply_mutex_);
  // A cut still to be opened reads the state machine too.
  const auto idle = [this] { return released_.empty() && !(cut_ && cut_->waiting()); };
  apply_idle_.wait(lock, [&] { return !applying_ && (idle() || apply_failure_ || stopping_); });
  if (apply_failure_) return fail(*apply_failure_);
  if (!idle()) return fail(StorageError::custom("The apply thread has stopped"));
  return {};
}

void FsmAdapter::stop_apply_thread() {
  if (!thread_.joinable()) return;
  release();
  {
    std::lock_guard lock(apply_mutex_);
    stopping_ = true;
  }
  apply_wake_.notify_all();
  thread_.join();
}

void FsmAdapter::apply_thread_run() {
  std::unique_lock lock(apply_mutex_);
  for (;;) {
    if (apply_failure_) {
      // A failed run is tried again after a pause; a stop ends the pause.
      apply_wake_.wait_for(lock, kApplyRetryPause, [this] { return stopping_; });
    } else {
      apply_wake_.wait(lock, [this] { return stopping_ || !released_.empty() || (cut_ && cut_->waiting()); });
    }
    const bool last = stopping_;
    std::deque<Queued> batch;
    batch.swap(released_);
    // Entries after a cut wait until it is open: it must hold the state at its index.
    const std::optional<std::uint64_t> cut_at =
        cut_ && cut_->waiting() ? std::optional<std::uint64_t>(cut_->index) : std::nullopt;
    std::deque<Queued> after_cut;
    while (cut_at && !batch.empty() && batch.back().index > *cut_at) {
      after_cut.push_front(std::move(batch.back()));
      batch.pop_back();
    }
    applying_ = true;
    lock.unlock();
    apply_batch(batch);
    if (cut_at) {
      bool open = false;
      {
        std::lock_guard failed(apply_mutex_);
        if (apply_failure_) {
          fail_cut_locked(*apply_failure_);
        } else {
          open = batch.empty();
        }
      }
      if (open) open_cut(*cut_at);
    }
    lock.lock();
    // What could not be applied stays first, in order.
    for (auto& q : after_cut) batch.push_back(std::move(q));
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) released_.push_front(std::move(*it));
    applying_ = false;
    apply_idle_.notify_all();
    if (last) fail_cut_locked(StorageError::custom("The apply thread has stopped"));
    if (last && (released_.empty() || apply_failure_)) {
      // Entries left here are in the Raft log and are applied again at the next start.
      if (apply_failure_) {
        KYR_LOG_ERROR(kStateMachineLogTarget, "Applied entries left uncommitted at stop",
                      {{"entries", released_.size()}, {"error", apply_failure_->to_string()}});
      }
      return;
    }
  }
}

void FsmAdapter::apply_batch(std::deque<Queued>& batch) {
  std::optional<StorageError> failure;
  try {
    do {
      while (!batch.empty()) {
        auto& next = batch.front();
        auto reply = sm_.apply(next.index, next.bytes, next.membership);
        if (!reply) {
          failure = std::move(reply.error());
          break;
        }
        uncommitted_.emplace_back(next.index, std::move(*reply));
        batch.pop_front();
        // The log's appends wait for the connection: what is applied commits now, and
        // its proposers hear sooner too.
        if (sm_.log_waiting()) break;
      }
      auto flushed = sm_.flush();
      if (!flushed && !failure) failure = std::move(flushed.error());
      if (flushed && !uncommitted_.empty()) {
        Committed done;
        done.replies.swap(uncommitted_);
        done.committed = sm_.committed_index();
        if (committed_hook_) committed_hook_(std::move(done));
      }
      // Let go: the waiting writer takes the connection before this thread does again.
      for (int i = 0; i < 1000 && !batch.empty() && sm_.log_waiting(); ++i) std::this_thread::yield();
    } while (!failure && !batch.empty());
  } catch (const std::exception& e) {
    failure = StorageError::custom(fmt::format("Apply raised an exception: {}", e.what()));
  }
  std::lock_guard lock(apply_mutex_);
  if (failure && !apply_failure_) {
    KYR_LOG_ERROR(kStateMachineLogTarget, "Commit of applied entries failed, will be retried",
                  {{"error", failure->to_string()}});
  }
  apply_failure_ = std::move(failure);
}

void FsmAdapter::open_cut(std::uint64_t index) {
  std::unique_ptr<SnapshotBuilder> builder;
  std::optional<StorageError> error;
  try {
    // Entries that are not commands (barriers, configurations) move the engine's index,
    // not the state machine's, so it may stand below the cut; never above.
    const std::uint64_t committed = sm_.committed_index();
    if (committed > index) {
      error = StorageError::custom(fmt::format("Snapshot cut at {} found entries committed through {}", index, committed));
    } else if (auto opened = SnapshotBuilder::begin(sm_.path(), sm_.value_key()); !opened) {
      error = std::move(opened.error());
    } else {
      builder = std::move(*opened);
    }
  } catch (const std::exception& e) {
    error = StorageError::custom(fmt::format("Snapshot cut raised an exception: {}", e.what()));
  }
  std::unique_lock lock(apply_mutex_);
  // Given up meanwhile (finalized): the builder goes, outside the lock.
  if (!cut_ || !cut_->waiting() || cut_->index != index) {
    lock.unlock();
    return;
  }
  if (builder) {
    cut_->builder = std::move(builder);
  } else {
    cut_->error = std::move(error);
  }
  cut_->settled = true;
  cut_done_.notify_all();
}

void FsmAdapter::fail_cut_locked(StorageError error) {
  if (!cut_ || !cut_->waiting()) return;
  cut_->error = std::move(error);
  cut_->settled = true;
  cut_done_.notify_all();
}

std::uint64_t FsmAdapter::next_index() const {
  if (next_index_) return next_index_();
  return raft_ != nullptr ? raft_last_applied(raft_) + 1 : sm_.applied_index() + 1;
}

std::optional<StoredMembership> FsmAdapter::membership_change() {
  if (raft_ == nullptr) return std::nullopt;
  const std::uint64_t committed = raft_->configuration_index;
  if (committed == 0 || committed == stored_configuration_index_ || raft_->configuration_uncommitted_index != 0) {
    return std::nullopt;
  }
  StoredMembership stored;
  stored.log_id = LogId{LeaderId{0, 0}, committed};
  std::set<std::uint64_t> voters;
  for (unsigned i = 0; i < raft_->configuration.n; ++i) {
    const auto& server = raft_->configuration.servers[i];
    if (server.role == RAFT_VOTER) voters.insert(server.id);
    const NodeRole role = server.role == RAFT_VOTER     ? NodeRole::Voter
                          : server.role == RAFT_STANDBY ? NodeRole::Standby
                                                        : NodeRole::Spare;
    stored.membership.nodes[server.id] = BasicNode{server.address != nullptr ? server.address : "", role};
  }
  stored.membership.configs.push_back(std::move(voters));
  stored_configuration_index_ = committed;
  return stored;
}

StorageResult<void> FsmAdapter::drain() {
  while (!queued_.empty()) {
    auto& next = queued_.front();
    auto reply = sm_.apply(next.index, next.bytes, next.membership);
    if (!reply) {
      drain_failed_ = true;
      return fail(std::move(reply.error()));
    }
    queued_.pop_front();
  }
  drain_failed_ = false;
  return {};
}

int FsmAdapter::apply_cb(struct raft_fsm* fsm, const struct raft_buffer* buf, void** result) {
  auto& self = of(fsm);
  try {
    auto membership = self.membership_change();
    const auto index = self.next_index();
    const std::span bytes(static_cast<const std::uint8_t*>(buf->base), buf->len);
    if (self.thread_.joinable()) {
      // The apply thread's: the proposer's answer waits for its reply and commit.
      self.staged_.push_back(Queued{index, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(membership)});
      if (result != nullptr) *result = nullptr;
      if (self.batch_open_) self.batch_open_();
      return 0;
    }
    // A follower's apply answers no one, and the engine sends the leader its answer to
    // the append only once this returns: queued, the state machine's work comes after.
    if (self.defer_ && !self.drain_failed_ && self.raft_ != nullptr && raft_state(self.raft_) == RAFT_FOLLOWER) {
      self.queued_.push_back(Queued{index, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(membership)});
      if (result != nullptr) *result = nullptr;
      if (self.batch_open_) self.batch_open_();
      return 0;
    }
    auto drained = self.drain();
    auto reply = drained ? self.sm_.apply(index, bytes, membership)
                         : StorageResult<CommandResponse>(fail(std::move(drained.error())));
    if (!reply) {
      if (membership) self.stored_configuration_index_ = 0;  // written with the retry
      return RAFT_IOERR;
    }
    self.reply_ = std::move(*reply);
    if (result != nullptr) *result = &self.reply_;
    if (self.batch_open_ && self.sm_.has_pending()) self.batch_open_();
    return 0;
  } catch (const std::exception& e) {
    KYR_LOG_ERROR(kStateMachineLogTarget, "Apply raised an exception", {{"error", e.what()}});
    return RAFT_NOMEM;
  }
}

int FsmAdapter::snapshot_cb(struct raft_fsm* fsm, struct raft_buffer* bufs[], unsigned* n_bufs) {
  auto& self = of(fsm);
  *bufs = nullptr;
  *n_bufs = 0;
  // One cut at a time: the engine never asks twice, and a second cut would hold a
  // second read transaction.
  if (self.builder_ || self.cut_asked_) return RAFT_BUSY;
  if (fsm->snapshot_async != nullptr && self.thread_.joinable()) {
    try {
      // The engine's snapshot is of its last applied index: every entry up to it has
      // been handed to apply and is staged or released, none after it yet.
      const std::uint64_t index = self.next_index() - 1;
      {
        std::lock_guard lock(self.apply_mutex_);
        self.cut_.emplace();
        self.cut_->index = index;
      }
      self.cut_asked_ = true;
      self.release();
      self.apply_wake_.notify_one();
      return 0;
    } catch (const std::exception&) {
      return RAFT_NOMEM;
    }
  }
  try {
    auto flushed = self.settle();
    if (!flushed) {
      KYR_LOG_ERROR(kStateMachineLogTarget, "Snapshot cut failed", {{"error", flushed.error().to_string()}});
      return RAFT_IOERR;
    }
    // Opening the cut's connection allocates too: nothing may throw into the engine.
    auto builder = SnapshotBuilder::begin(self.sm_.path(), self.sm_.value_key());
    if (!builder) {
      KYR_LOG_ERROR(kStateMachineLogTarget, "Snapshot cut failed", {{"error", builder.error().to_string()}});
      return RAFT_IOERR;
    }
    self.builder_ = std::move(*builder);
  } catch (const std::exception&) {
    return RAFT_NOMEM;
  }
  if (fsm->snapshot_async != nullptr) return 0;
  const int rv = self.build_into(*self.builder_, bufs, n_bufs);
  if (rv != 0) self.builder_.reset();
  return rv;
}

int FsmAdapter::snapshot_async_cb(struct raft_fsm* fsm, struct raft_buffer* bufs[], unsigned* n_bufs) {
  auto& self = of(fsm);
  *bufs = nullptr;
  *n_bufs = 0;
  // The loop opened the cut itself (no apply thread), or the apply thread opens it.
  if (self.builder_) return self.build_into(*self.builder_, bufs, n_bufs);
  std::unique_ptr<SnapshotBuilder> builder;
  try {
    std::unique_lock lock(self.apply_mutex_);
    self.cut_done_.wait(lock, [&self] { return !self.cut_ || !self.cut_->waiting(); });
    if (self.cut_ && self.cut_->error) {
      KYR_LOG_ERROR(kStateMachineLogTarget, "Snapshot cut failed", {{"error", self.cut_->error->to_string()}});
      return RAFT_IOERR;
    }
    // Dropped, or already taken.
    if (!self.cut_ || !self.cut_->builder) return RAFT_IOERR;
    builder = std::move(self.cut_->builder);
  } catch (const std::exception&) {
    return RAFT_NOMEM;
  }
  return self.build_into(*builder, bufs, n_bufs);
}

int FsmAdapter::build_into(SnapshotBuilder& builder, struct raft_buffer* bufs[], unsigned* n_bufs) {
  *bufs = nullptr;
  *n_bufs = 0;
  try {
    // Room for a snapshot a little larger than the last, made once.
    const std::size_t last = last_snapshot_bytes_.load(std::memory_order_relaxed);
    auto data = builder.build(clock_(), last == 0 ? 0 : last + last / 16 + 4096);
    // The cut is read: its read transaction would hold the WAL back through the put.
    builder.finish();
    if (!data) {
      KYR_LOG_ERROR(kStateMachineLogTarget, "Snapshot build failed", {{"error", data.error().to_string()}});
      return RAFT_IOERR;
    }
    auto* array = static_cast<struct raft_buffer*>(raft_malloc(sizeof(struct raft_buffer)));
    if (array == nullptr) return RAFT_NOMEM;
    // The engine reads the bytes in place until snapshot_finalize, which frees them: a
    // copy of several megabytes per snapshot saved.
    built_ = std::move(*data);
    last_snapshot_bytes_.store(built_.size(), std::memory_order_relaxed);
    array[0].base = built_.data();
    array[0].len = built_.size();
    *bufs = array;
    *n_bufs = 1;
    return 0;
  } catch (const std::exception&) {
    return RAFT_NOMEM;
  }
}

int FsmAdapter::snapshot_finalize_cb(struct raft_fsm* fsm, struct raft_buffer* bufs[], unsigned* n_bufs) {
  auto& self = of(fsm);
  if (*bufs != nullptr) {
    for (unsigned i = 0; i < *n_bufs; ++i) {
      if ((*bufs)[i].base != self.built_.data()) raft_free((*bufs)[i].base);
    }
    raft_free(*bufs);
  }
  std::vector<std::uint8_t>().swap(self.built_);
  *bufs = nullptr;
  *n_bufs = 0;
  if (self.builder_) {
    self.builder_->finish();
    self.builder_.reset();
  }
  if (self.cut_asked_) {
    std::optional<Cut> gone;
    {
      std::lock_guard lock(self.apply_mutex_);
      gone.swap(self.cut_);
    }
    // The engine finalizes after the build, so none should wait; one that did ends.
    self.cut_done_.notify_all();
    self.cut_asked_ = false;
  }
  return 0;
}

int FsmAdapter::restore_cb(struct raft_fsm* fsm, struct raft_buffer* buf) {
  auto& self = of(fsm);
  int rv = 0;
  try {
    // Entries applied before the snapshot go first, as they would have without the queue.
    if (auto drained = self.thread_.joinable() ? self.settle() : self.drain(); !drained) {
      KYR_LOG_ERROR(kStateMachineLogTarget, "Snapshot install failed", {{"error", drained.error().to_string()}});
      return RAFT_IOERR;
    }
    auto outcome = install_snapshot(self.sm_, std::span(static_cast<const std::uint8_t*>(buf->base), buf->len),
                                    self.clock_());
    if (!outcome) {
      KYR_LOG_ERROR(kStateMachineLogTarget, "Snapshot install failed", {{"error", outcome.error().to_string()}});
      rv = RAFT_IOERR;
    } else if (*outcome == InstallOutcome::Installed && self.raft_ != nullptr) {
      // The installed membership stands until the engine's configuration moves again.
      self.stored_configuration_index_ = self.raft_->configuration_index;
    }
  } catch (const std::exception&) {
    rv = RAFT_NOMEM;
  }
  // libraft hands the buffer over on success only.
  if (rv == 0) raft_free(buf->base);
  return rv;
}

}  // namespace kyr::core::mesh
