// The adapter as the engine drives it when the io has async work: the cut on the
// loop, the build on another thread while the loop keeps applying, then finalize.
// libraft's fixture refuses a state machine with `snapshot_async`, so these tests
// call the callbacks the way the engine does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/mesh/raft/fsm_adapter.hpp"
#include "core/mesh/raft/snapshot_install.hpp"
#include "support/eventually.hpp"
#include "support/state_machine_fixture.hpp"

namespace kyr::core::testing {
namespace {

using Cmd = KyrCommand;
using Bytes = std::vector<std::uint8_t>;

class FsmAdapterTest : public StateMachineFixture {
 protected:
  void SetUp() override {
    StateMachineFixture::SetUp();
    adapter_ = std::make_unique<mesh::FsmAdapter>(*sm_, [] { return std::int64_t{1000}; },
                                                  mesh::FsmAdapter::SnapshotMode::Async);
  }

  int apply_through_adapter(const Cmd& command) {
    auto bytes = envelope(command);
    struct raft_buffer buf{bytes.data(), bytes.size()};
    void* result = nullptr;
    return fsm()->apply(fsm(), &buf, &result);
  }

  struct raft_fsm* fsm() { return adapter_->fsm(); }

  std::unique_ptr<mesh::FsmAdapter> adapter_;
};

TEST_F(FsmAdapterTest, AsyncBuildOffTheLoopHoldsTheCutWhileApplyingGoesOn) {
  ASSERT_NE(fsm()->snapshot_async, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(apply_through_adapter({Cmd::KvPut{"m", fmt::format("k{}", i), {1}, 1}}), 0);
  const auto cut_index = sm_->applied_index();
  const auto cut_state = state_dump();

  struct raft_buffer* bufs = nullptr;
  unsigned n_bufs = 0;
  ASSERT_EQ(fsm()->snapshot(fsm(), &bufs, &n_bufs), 0);
  // The loop's part only opens the cut: no data yet.
  EXPECT_EQ(bufs, nullptr);
  EXPECT_EQ(n_bufs, 0u);
  // One cut at a time.
  struct raft_buffer* second = nullptr;
  unsigned n_second = 0;
  EXPECT_EQ(fsm()->snapshot(fsm(), &second, &n_second), RAFT_BUSY);

  // The build runs on another thread while the loop applies later entries.
  int built = -1;
  std::thread worker([&] { built = fsm()->snapshot_async(fsm(), &bufs, &n_bufs); });
  for (int i = 3; i < 6; ++i) EXPECT_EQ(apply_through_adapter({Cmd::KvPut{"m", fmt::format("k{}", i), {1}, 1}}), 0);
  EXPECT_EQ(apply_through_adapter({Cmd::KvDelete{"m", "k0"}}), 0);
  worker.join();
  ASSERT_EQ(built, 0);
  ASSERT_EQ(n_bufs, 1u);
  ASSERT_NE(bufs, nullptr);
  const Bytes data(static_cast<const std::uint8_t*>(bufs[0].base),
                   static_cast<const std::uint8_t*>(bufs[0].base) + bufs[0].len);
  ASSERT_EQ(fsm()->snapshot_finalize(fsm(), &bufs, &n_bufs), 0);
  EXPECT_EQ(bufs, nullptr);
  EXPECT_EQ(n_bufs, 0u);

  // The bytes are the state at the cut, not the later one.
  Storage other_storage;
  auto other = open_other("other.db", other_storage);
  auto installed = mesh::install_snapshot(*other, data, 6);
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(other->applied_index(), cut_index);
  EXPECT_EQ(state_dump_of(dir_.path() / "other.db"), cut_state);

  // Finalize ended the cut: the next snapshot may start, and sees the newer state.
  ASSERT_EQ(fsm()->snapshot(fsm(), &bufs, &n_bufs), 0);
  ASSERT_EQ(fsm()->snapshot_async(fsm(), &bufs, &n_bufs), 0);
  ASSERT_EQ(n_bufs, 1u);
  const Bytes newer(static_cast<const std::uint8_t*>(bufs[0].base),
                    static_cast<const std::uint8_t*>(bufs[0].base) + bufs[0].len);
  ASSERT_EQ(fsm()->snapshot_finalize(fsm(), &bufs, &n_bufs), 0);
  ASSERT_TRUE(mesh::install_snapshot(*other, newer, 7));
  EXPECT_EQ(state_dump_of(dir_.path() / "other.db"), state_dump());
}

// The engine may give up on a snapshot after the cut (an error elsewhere, shutdown):
// finalize without data still ends the read transaction, and restore of the
// engine's buffer takes ownership only on success.
TEST_F(FsmAdapterTest, FinalizeWithoutABuildEndsTheCutAndRestoreKeepsFailedBuffers) {
  ASSERT_EQ(apply_through_adapter({Cmd::KvPut{"m", "k", {1}, 1}}), 0);
  struct raft_buffer* bufs = nullptr;
  unsigned n_bufs = 0;
  ASSERT_EQ(fsm()->snapshot(fsm(), &bufs, &n_bufs), 0);
  ASSERT_EQ(fsm()->snapshot_finalize(fsm(), &bufs, &n_bufs), 0);
  // No cut is left behind: a new one may start.
  ASSERT_EQ(apply_through_adapter({Cmd::KvPut{"m", "l", {1}, 1}}), 0);
  ASSERT_EQ(fsm()->snapshot(fsm(), &bufs, &n_bufs), 0);
  ASSERT_EQ(fsm()->snapshot_finalize(fsm(), &bufs, &n_bufs), 0);

  // A malformed snapshot: refused, and the buffer stays the caller's to free.
  struct raft_buffer junk;
  junk.len = 3;
  junk.base = raft_malloc(junk.len);
  std::memset(junk.base, 0x7F, junk.len);
  EXPECT_NE(fsm()->restore(fsm(), &junk), 0);
  raft_free(junk.base);
  EXPECT_EQ(sm_->applied_index(), 2u);
}

// A snapshot cut while a batch is open holds every entry the engine counts applied:
// the cut commits the batch first. A restore does the same before it replaces the state.
TEST_F(FsmAdapterTest, ASnapshotMidBatchHoldsEveryAppliedEntry) {
  sm_->set_batch_limits({.entries = 1000, .age = std::chrono::hours(1)});
  int hooked = 0;
  adapter_->set_batch_open_hook([&] { ++hooked; });
  for (int i = 0; i < 4; ++i) ASSERT_EQ(apply_through_adapter({Cmd::KvPut{"m", fmt::format("k{}", i), {1}, 1}}), 0);
  EXPECT_EQ(hooked, 4);
  EXPECT_EQ(sm_->committed_index(), 0u);
  EXPECT_TRUE(raw_query("SELECT key FROM kv_store WHERE module_id = 'm'").empty());

  struct raft_buffer* bufs = nullptr;
  unsigned n_bufs = 0;
  ASSERT_EQ(fsm()->snapshot(fsm(), &bufs, &n_bufs), 0);
  EXPECT_EQ(sm_->committed_index(), 4u);
  ASSERT_EQ(fsm()->snapshot_async(fsm(), &bufs, &n_bufs), 0);
  ASSERT_EQ(n_bufs, 1u);
  const Bytes data(static_cast<const std::uint8_t*>(bufs[0].base),
                   static_cast<const std::uint8_t*>(bufs[0].base) + bufs[0].len);
  ASSERT_EQ(fsm()->snapshot_finalize(fsm(), &bufs, &n_bufs), 0);
  Storage other_storage;
  auto other = open_other("other.db", other_storage);
  ASSERT_TRUE(mesh::install_snapshot(*other, data, 6));
  EXPECT_EQ(other->applied_index(), 4u);
  EXPECT_EQ(state_dump_of(dir_.path() / "other.db"), state_dump());

  // The other node, mid-batch itself, takes a newer snapshot: its own entries commit
  // first, then the install replaces them.
  other->set_batch_limits({.entries = 1000, .age = std::chrono::hours(1)});
  ASSERT_TRUE(other->apply(5, envelope({Cmd::KvPut{"m", "mine", {1}, 1}})));
  ASSERT_EQ(apply_through_adapter({Cmd::KvPut{"m", "k9", {1}, 1}}), 0);
  ASSERT_EQ(apply_through_adapter({Cmd::KvPut{"m", "k10", {1}, 1}}), 0);
  ASSERT_EQ(fsm()->snapshot(fsm(), &bufs, &n_bufs), 0);
  ASSERT_EQ(fsm()->snapshot_async(fsm(), &bufs, &n_bufs), 0);
  const Bytes newer(static_cast<const std::uint8_t*>(bufs[0].base),
                    static_cast<const std::uint8_t*>(bufs[0].base) + bufs[0].len);
  ASSERT_EQ(fsm()->snapshot_finalize(fsm(), &bufs, &n_bufs), 0);
  auto installed = mesh::install_snapshot(*other, newer, 7);
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(other->applied_index(), 6u);
  EXPECT_EQ(other->committed_index(), 6u);
  EXPECT_FALSE(other->has_pending());
  EXPECT_EQ(state_dump_of(dir_.path() / "other.db"), state_dump());
}

// With an apply thread the loop only marks the cut and never waits for the thread's
// commit; the thread opens the cut once it has committed through the engine's index,
// before any later entry, though those were released to it first.
TEST_F(FsmAdapterTest, WithAnApplyThreadTheLoopMarksTheCutAndTheThreadOpensIt) {
  std::uint64_t next = 1;
  adapter_->set_index_source([&next] { return next; });
  std::promise<void> resume;
  auto resumed = resume.get_future().share();
  std::atomic<int> commits{0};
  adapter_->start_apply_thread([&](mesh::FsmAdapter::Committed) {
    if (commits.fetch_add(1) == 0) resumed.wait();  // holds the thread after its first commit
  });
  const auto put = [&](int i) {
    ASSERT_EQ(apply_through_adapter({Cmd::KvPut{"m", fmt::format("k{}", i), {1}, 1}}), 0);
    ++next;
  };
  for (int i = 0; i < 3; ++i) put(i);
  adapter_->release();
  ASSERT_TRUE(kyr::test::eventually([&] { return commits.load() == 1; }));
  put(3);
  put(4);

  struct raft_buffer* bufs = nullptr;
  unsigned n_bufs = 0;
  auto cut = std::async(std::launch::async, [&] { return fsm()->snapshot(fsm(), &bufs, &n_bufs); });
  if (cut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    resume.set_value();
    FAIL() << "the loop waited for the apply thread";
  }
  EXPECT_EQ(cut.get(), 0);
  put(5);
  put(6);
  adapter_->release();
  int built = -1;
  std::thread worker([&] { built = fsm()->snapshot_async(fsm(), &bufs, &n_bufs); });
  resume.set_value();
  worker.join();
  ASSERT_EQ(built, 0);
  ASSERT_EQ(n_bufs, 1u);
  const Bytes data(static_cast<const std::uint8_t*>(bufs[0].base),
                   static_cast<const std::uint8_t*>(bufs[0].base) + bufs[0].len);
  ASSERT_EQ(fsm()->snapshot_finalize(fsm(), &bufs, &n_bufs), 0);
  ASSERT_TRUE(adapter_->settle());
  EXPECT_EQ(sm_->committed_index(), 7u);

  Storage other_storage;
  auto other = open_other("other.db", other_storage);
  ASSERT_TRUE(mesh::install_snapshot(*other, data, 6));
  EXPECT_EQ(other->applied_index(), 5u);
  EXPECT_EQ(query_at(dir_.path() / "other.db", "SELECT key FROM kv_store WHERE module_id = 'm' ORDER BY key"),
            (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4"}));

  // Given up before the thread opened it (finalize with no build): the thread goes on,
  // and a build asked for before a stop does not wait for the stopped thread.
  ASSERT_EQ(fsm()->snapshot(fsm(), &bufs, &n_bufs), 0);
  ASSERT_EQ(fsm()->snapshot_finalize(fsm(), &bufs, &n_bufs), 0);
  put(7);
  ASSERT_TRUE(adapter_->settle());
  EXPECT_EQ(sm_->committed_index(), 8u);
  ASSERT_EQ(fsm()->snapshot(fsm(), &bufs, &n_bufs), 0);
  adapter_->stop_apply_thread();
  auto late = std::async(std::launch::async, [&] { return fsm()->snapshot_async(fsm(), &bufs, &n_bufs); });
  ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  (void)late.get();
  ASSERT_EQ(fsm()->snapshot_finalize(fsm(), &bufs, &n_bufs), 0);
}

// While the Raft log's writer waits for the connection the apply thread shares with it,
// the thread commits after each entry instead of holding the connection for its whole
// run; with no writer waiting, one run is one commit.
TEST_F(FsmAdapterTest, TheApplyThreadLetsGoOfTheConnectionWhileTheLogWaits) {
  std::uint64_t next = 1;
  adapter_->set_index_source([&next] { return next; });
  std::mutex seen_mutex;
  std::vector<std::size_t> commits;  // replies per commit
  adapter_->start_apply_thread([&](mesh::FsmAdapter::Committed done) {
    std::lock_guard lock(seen_mutex);
    commits.push_back(done.replies.size());
  });
  const auto put = [&](int i) {
    ASSERT_EQ(apply_through_adapter({Cmd::KvPut{"m", fmt::format("k{}", i), {1}, 1}}), 0);
    ++next;
  };
  auto& waiting = sm_->connection().log_waiting;
  waiting.store(1);
  for (int i = 0; i < 4; ++i) put(i);
  adapter_->release();
  ASSERT_TRUE(kyr::test::eventually([&] { return sm_->committed_index() == 4; }));
  waiting.store(0);
  for (int i = 4; i < 8; ++i) put(i);
  adapter_->release();
  ASSERT_TRUE(adapter_->settle());
  EXPECT_EQ(sm_->committed_index(), 8u);
  std::lock_guard lock(seen_mutex);
  EXPECT_EQ(commits, (std::vector<std::size_t>{1, 1, 1, 1, 4}));
}

// On a follower the engine's applies wait in a queue, in order, until the owner drains
// them; a leader's apply and a snapshot cut drain what is queued first.
TEST_F(FsmAdapterTest, AFollowersAppliesWaitForTheDrainInOrder) {
  struct raft engine {};
  engine.state = RAFT_FOLLOWER;
  adapter_->attach(&engine);
  adapter_->set_deferred_apply(true);
  int hooked = 0;
  adapter_->set_batch_open_hook([&] { ++hooked; });
  // The engine counts an entry applied once the callback returned.
  auto apply = [&](std::string key) {
    const int rv = apply_through_adapter({Cmd::KvPut{"m", std::move(key), {1}, 0}});
    if (rv == 0) ++engine.last_applied;
    return rv;
  };
  auto keys = [&] { return raw_query("SELECT key FROM kv_store WHERE module_id = 'm' ORDER BY key"); };

  ASSERT_EQ(apply("a"), 0);
  ASSERT_EQ(apply("b"), 0);
  EXPECT_EQ(hooked, 2);
  EXPECT_TRUE(adapter_->has_queued());
  EXPECT_EQ(sm_->applied_index(), 0u);
  ASSERT_TRUE(adapter_->drain());
  EXPECT_FALSE(adapter_->has_queued());
  ASSERT_TRUE(sm_->flush());
  // Out of order, the later index would have made the state machine skip the earlier.
  EXPECT_EQ(sm_->committed_index(), 2u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b"}));

  ASSERT_EQ(apply("c"), 0);
  engine.state = RAFT_LEADER;
  ASSERT_EQ(apply("d"), 0);
  EXPECT_FALSE(adapter_->has_queued());
  EXPECT_EQ(sm_->applied_index(), 4u);

  engine.state = RAFT_FOLLOWER;
  ASSERT_EQ(apply("e"), 0);
  EXPECT_EQ(sm_->applied_index(), 4u);
  struct raft_buffer* bufs = nullptr;
  unsigned n_bufs = 0;
  ASSERT_EQ(fsm()->snapshot(fsm(), &bufs, &n_bufs), 0);
  EXPECT_EQ(sm_->committed_index(), 5u);
  ASSERT_EQ(fsm()->snapshot_async(fsm(), &bufs, &n_bufs), 0);
  ASSERT_EQ(fsm()->snapshot_finalize(fsm(), &bufs, &n_bufs), 0);
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

}  // namespace
}  // namespace kyr::core::testing
