// Submission on a node without Raft: the state machine's whole application in its
// transaction, then the view.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "core/mesh/registry/direct_command_submitter.hpp"
#include "support/sample_commands.hpp"
#include "support/state_machine_fixture.hpp"

namespace kyr::core::testing {
namespace {

namespace asio = boost::asio;
using mesh::CommandResponse;
using mesh::registry::DirectCommandSubmitter;
using mesh::registry::MeshRegistryError;
using mesh::registry::MeshResult;
using Cmd = KyrCommand;

// Runs the submitter against the fixture's real state machine and database. The callback given as
// wait_for_view stands in for the view: it notes the index it was asked to wait for and drains the
// events, so a test can tell what was ready by then.
class DirectCommandSubmitterTest : public StateMachineFixture {
 protected:
  void SetUp() override {
    StateMachineFixture::SetUp();
    // The empty deleter makes this a borrowed pointer: sm_ keeps ownership, and dropping the last
    // copy of shared_ frees nothing. The submitter must therefore not be used once sm_ is gone.
    shared_ = std::shared_ptr<mesh::KyrStateMachine>(sm_.get(), [](mesh::KyrStateMachine*) {});
    submitter_ = std::make_unique<DirectCommandSubmitter>(DirectCommandSubmitter::Options{
        .state_machine = shared_,
        .blocking = &runtime_.blocking_pool(),
        .wait_for_view = [this](std::uint64_t index) -> asio::awaitable<void> {
          // Submissions may overlap, as in the sixteen-fold test below, so both the list and the
          // event count change under the lock. The body has no suspension point, so the lock is
          // never held across one.
          std::lock_guard lock(mutex_);
          viewed_.push_back(index);
          // The view takes the change from the state machine's events.
          events_ += sm_->drain_events().size();
          // Needed even though nothing is awaited: it is what makes the lambda a coroutine.
          co_return;
        },
        .wall_clock_ms = [] { return kEntryTimeMs; },
    });
  }
  MeshResult<CommandResponse> submit(Cmd command) { return run(submitter_->submit(std::move(command))); }

  std::shared_ptr<mesh::KyrStateMachine> shared_;
  std::unique_ptr<DirectCommandSubmitter> submitter_;
  std::mutex mutex_;
  std::vector<std::uint64_t> viewed_;
  std::size_t events_ = 0;
};

TEST_F(DirectCommandSubmitterTest, AppliesEveryCommandKindAndAudits) {
  struct Case {
    std::string name;
    Cmd command;
    MeshResult<CommandResponse> expected;
    std::string row;  // what the database holds afterwards
    std::string query;
  };
  // The cases share one database and run in order: the delete answers true because the write
  // before it left a row, and its count of 0 shows that row gone.
  const std::vector<Case> cases = {
      // Before, only the four module commands were written: a KvPut answered Success and
      // left nothing behind.
      {"a key/value write", Cmd{Cmd::KvPut{"m", "k", {1, 2}, 5}}, CommandResponse{CommandResponse::Success{}}, "m k",
       "SELECT module_id || ' ' || key FROM kv_store WHERE module_id = 'm'"},
      {"a delete answers what it found", Cmd{Cmd::KvDelete{"m", "k"}}, CommandResponse{CommandResponse::KvDeleteResult{true}},
       "0", "SELECT count(*) FROM kv_store WHERE module_id = 'm'"},
      {"a refusal is Consensus and audited as failed", Cmd{Cmd::KvPut{"__system__", "raft_x", {1}, 1}},
       std::unexpected(MeshRegistryError::consensus("Reserved module id: __system__")), "1",
       "SELECT count(*) FROM audit_entries WHERE result = 'failed'"},
  };
  // Each command takes one index, the refused one included, so the three cases end at 1, 2 and 3.
  std::uint64_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(submit(c.command), c.expected);
    EXPECT_EQ(raw_query(c.query), std::vector<std::string>{c.row});
    ++index;
    EXPECT_EQ(sm_->applied_index(), index);
    // Holds for the refusal too: the submitter waits for the view at index 3 although the caller
    // gets an error.
    EXPECT_EQ(viewed_.back(), index);
  }
  EXPECT_EQ(events_, 0U);  // key/value commands are not registry events
  // One audit entry for each command, whether it was applied or refused.
  EXPECT_EQ(raw_query("SELECT count(*) FROM audit_entries"), std::vector<std::string>{"3"});
}

TEST_F(DirectCommandSubmitterTest, ARegistryCommandReachesTheViewAfterItCommitted) {
  auto command = Cmd{Cmd::RegisterModule{samples::module_id("auth"), "node-1", samples::minimal_metadata(), "", 0, {}}};
  ASSERT_TRUE(submit(command));
  // The count grows only inside the wait callback, so 1 means the registration's event was already
  // there to drain when the submitter began to wait.
  EXPECT_EQ(events_, 1U);
  EXPECT_EQ(raw_query("SELECT count(*) FROM registry"), std::vector<std::string>{"1"});
}

// The keys "0" to "15" differ, so a lost write would show as a missing row, and an applied index
// other than 16 would show entries sharing or skipping an index.
TEST_F(DirectCommandSubmitterTest, ConcurrentSubmissionsEachGetTheirOwnEntry) {
  std::vector<std::future<MeshResult<CommandResponse>>> pending;
  for (int i = 0; i < 16; ++i) {
    pending.push_back(boost::asio::co_spawn(runtime_.executor(),
                                            submitter_->submit(Cmd{Cmd::KvPut{"m", std::to_string(i), {1}, 1}}),
                                            boost::asio::use_future));
  }
  // get() blocks until that submission has ended, so the index and the rows are read only after
  // all sixteen are done.
  for (auto& p : pending) EXPECT_TRUE(p.get());
  EXPECT_EQ(sm_->applied_index(), 16U);
  EXPECT_EQ(raw_query("SELECT count(*) FROM kv_store WHERE module_id = 'm'"), std::vector<std::string>{"16"});
}

}  // namespace
}  // namespace kyr::core::testing
