// Command submission through a scripted engine: retries and their back-offs on a
// recording clock, forwarding to an in-process leader, minority refusal and the texts
// every ending carries.
#include <gtest/gtest.h>

#include <deque>

#include "core/mesh/registry/raft_command_submitter.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::testing {
namespace {

namespace asio = boost::asio;
using mesh::CommandResponse;
using mesh::MeshNodeRecord;
using mesh::MeshNodeState;
using mesh::RaftNodeError;
using mesh::RaftNodeResult;
using mesh::RaftProposal;
using mesh::RequestId;
using mesh::registry::MeshRegistryError;
using mesh::registry::MeshResult;
using mesh::registry::RaftCommandSubmitter;
using mesh::registry::SubmitClock;
using EKind = RaftNodeError::Kind;

// Answers each client write with the next scripted outcome (the last one repeats).
class ScriptedEngine final : public mesh::RaftHandle {
 public:
  // Must hold at least one outcome before a write, since client_write takes the front without
  // checking. The last entry is never removed, so a single entry answers any number of attempts.
  std::deque<RaftNodeResult<RaftProposal>> script;
  std::vector<RequestId> ids;  // of every write, in order
  std::uint64_t leader = 0;
  std::chrono::milliseconds leaderless{0};
  std::vector<std::string> members;

  // The id is recorded before the outcome is picked, so failed attempts count as writes too. The
  // command itself is ignored.
  asio::awaitable<RaftNodeResult<RaftProposal>> client_write(RequestId id, KyrCommand) override {
    ids.push_back(id);
    auto next = script.front();
    if (script.size() > 1) script.pop_front();
    co_return next;
  }
  std::uint64_t current_leader() const override { return leader; }
  std::chrono::milliseconds leaderless_for() const override { return leaderless; }
  // Sets the scale for the refusal of a node that has been leaderless too long: with 2000 ms here,
  // the tests below find 7999 ms let through and 8000 ms refused.
  std::chrono::milliseconds max_election_timeout() const override { return std::chrono::milliseconds(2000); }
  bool is_member(std::string_view id) const override {
    return std::find(members.begin(), members.end(), id) != members.end();
  }
};

// The default index 7 is what the tests expect the view to be waited for. Pass another index to
// tell one node's entry from another's.
RaftNodeResult<RaftProposal> committed(CommandResponse r, std::uint64_t index = 7) { return RaftProposal{index, std::move(r)}; }
RaftNodeResult<RaftProposal> error(EKind kind, std::string detail = {}, std::uint64_t leader = 0) {
  return fail(RaftNodeError(kind, std::move(detail), leader));
}

const KyrCommand kCommand{KyrCommand::KvPut{"m", "k", {1}, 1}};

// One mesh node with its scripted engine and submitter, recording the back-offs and view waits
// instead of performing them. The callbacks hold a pointer to this object, so a Node must stay
// where it was built: a copy would go on recording into the first one.
struct Node {
  std::shared_ptr<MeshNodeRecord> record;
  // Created even when the node is built without Raft, so a test can still set it up and check that
  // it received no write.
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::uint64_t> viewed;
  std::shared_ptr<RaftCommandSubmitter> submitter;

  explicit Node(const std::string& id, bool with_raft = true) : record(std::make_shared<MeshNodeRecord>(id)) {
    // A node in the Failed state is refused before its engine is asked, so tests that want to
    // reach the engine depend on this.
    record->set_state(MeshNodeState::Started);
    if (with_raft) record->set_raft(engine);
    // The clock's now never moves and sleep returns at once, so the tests take no real time and an
    // ending cannot come from elapsed time, only from the number of attempts.
    submitter = std::make_shared<RaftCommandSubmitter>(RaftCommandSubmitter::Options{
        .node = record,
        .clock = SubmitClock{.now = [] { return std::chrono::steady_clock::time_point{}; },
                             .sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
                               sleeps.push_back(d);
                               co_return;
                             }},
        .wait_for_view = [this](std::uint64_t index) -> asio::awaitable<void> {
          // Returns at once, as if the view had already caught up with the index.
          viewed.push_back(index);
          co_return;
        },
    });
  }
};

class RaftCommandSubmitterTest : public RuntimeFixture {
 protected:
  MeshResult<CommandResponse> submit(Node& node) { return run(node.submitter->submit(kCommand)); }
};

std::vector<std::chrono::milliseconds> ms(std::initializer_list<int> values) {
  std::vector<std::chrono::milliseconds> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

TEST_F(RaftCommandSubmitterTest, EndingsOfTheEngineRoad) {
  struct Case {
    std::string name;
    std::vector<RaftNodeResult<RaftProposal>> script;
    MeshResult<CommandResponse> expected;
    std::string text;  // the error's display form, when it fails
    std::vector<std::chrono::milliseconds> sleeps;
    std::size_t writes;
  };
  // The wait doubles from 200 ms and stays at 3200 ms from the fifth on. There are fifteen waits
  // for fifteen attempts, so the submitter also sleeps after the last failure before it gives up.
  const auto no_leader_sleeps = ms({200, 400, 800, 1600, 3200, 3200, 3200, 3200, 3200, 3200, 3200, 3200, 3200, 3200, 3200});
  // The mixed timeout script traces as follows: attempt 1 gets NoLeader and sleeps 200 ms, then
  // the repeating Timeout answers attempts 2 to 15 with no sleep. The final text says "Unknown
  // error", not "No leader known", so the first attempt's error is not carried to the end.
  const std::vector<Case> cases = {
      {"success", {committed({CommandResponse::Success{}})}, CommandResponse{CommandResponse::Success{}}, "", {}, 1},
      {"a delete's reply is returned",
       {committed({CommandResponse::KvDeleteResult{true}})},
       CommandResponse{CommandResponse::KvDeleteResult{true}},
       "",
       {},
       1},
      {"the state machine refused",
       {committed({CommandResponse::Error{"Reserved module id: __system__"}})},
       std::unexpected(MeshRegistryError::consensus("Reserved module id: __system__")),
       "Consensus error: Reserved module id: __system__",
       {},
       1},
      {"no leader on every attempt",
       {error(EKind::NoLeader)},
       std::unexpected(MeshRegistryError::consensus("Raft error after 15 retries: No leader known")),
       "Consensus error: Raft error after 15 retries: No leader known",
       no_leader_sleeps,
       15},
      {"every attempt timed out: no sleeps, nothing remembered",
       {error(EKind::NoLeader), error(EKind::Timeout)},
       std::unexpected(MeshRegistryError::consensus("Raft error after 15 retries: Unknown error")),
       "Consensus error: Raft error after 15 retries: Unknown error",
       ms({200}),
       15},
      {"leader found after two back-offs",
       {error(EKind::NoLeader), error(EKind::LeadershipLost), committed({CommandResponse::Success{}})},
       CommandResponse{CommandResponse::Success{}},
       "",
       ms({200, 400}),
       3},
      {"an engine failure is not retried",
       {error(EKind::Refused, "disk I/O error")},
       std::unexpected(MeshRegistryError::consensus("Raft error: Refused by the consensus engine: disk I/O error")),
       "Consensus error: Raft error: Refused by the consensus engine: disk I/O error",
       {},
       1},
      {"a leader named but not in node_id_map",
       {error(EKind::NotLeader, "n9", 99)},
       std::unexpected(
           MeshRegistryError::forward_to_leader("Raft error (need to forward to leader): Not the leader; the leader is n9")),
       "Forward to leader required: Raft error (need to forward to leader): Not the leader; the leader is n9",
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case, so the recorded sleeps, ids and view waits start empty.
    Node node("n1");
    node.engine->script.assign(c.script.begin(), c.script.end());
    // Leader 99 is never mapped to a node name here, so the NotLeader case cannot be forwarded and
    // ends after one write.
    node.engine->leader = 99;
    const auto got = submit(node);
    EXPECT_EQ(got, c.expected);
    if (!got) {
      EXPECT_EQ(got.error().to_string(), c.text);
    }
    EXPECT_EQ(node.sleeps, c.sleeps);
    ASSERT_EQ(node.engine->ids.size(), c.writes);
    // One request id for every attempt of one submission.
    for (const auto& id : node.engine->ids) EXPECT_EQ(id, node.engine->ids.front());
    // Only a success waits for the view. The state machine's refusal was committed at index 7 as
    // well, yet it returns without a wait.
    EXPECT_EQ(node.viewed, got ? std::vector<std::uint64_t>{7} : std::vector<std::uint64_t>{});
  }
}

TEST_F(RaftCommandSubmitterTest, RefusalsBeforeTheEngine) {
  // With default options there is no node record, which must give a configuration error rather
  // than a crash.
  RaftCommandSubmitter unattached({});
  auto got = run(unattached.submit(kCommand));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), MeshRegistryError::configuration("Mesh not initialized"));

  struct Case {
    std::string name;
    bool with_raft;
    MeshNodeState state;
    std::chrono::milliseconds leaderless;
  };
  for (const auto& c : std::vector<Case>{{"shut down", true, MeshNodeState::Failed, {}},
                                         {"shut down, no Raft", false, MeshNodeState::Failed, {}},
                                         {"no leader for two longest election timeouts", true, MeshNodeState::Started,
                                          std::chrono::milliseconds(8000)}}) {
    SCOPED_TRACE(c.name);
    Node node("n1", c.with_raft);
    node.record->set_state(c.state);
    node.engine->leaderless = c.leaderless;
    // The engine would accept the write, so a refusal can only come from the checks made before
    // it. The empty id list below confirms that it was not asked.
    node.engine->script = {committed({CommandResponse::Success{}})};
    auto refused = submit(node);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), MeshRegistryError::not_leader());
    EXPECT_TRUE(node.engine->ids.empty());
  }
  // Just under the bound the engine is asked.
  Node node("n1");
  // One millisecond less than the refused case above, which pins the bound from both sides.
  node.engine->leaderless = std::chrono::milliseconds(7999);
  node.engine->script = {committed({CommandResponse::Success{}})};
  EXPECT_TRUE(submit(node));
}

// Wires two nodes in one process. The follower's engine names leader 2, the follower's record maps
// 2 to "n2", and the provider turns "n2" into the other node's submitter. All three steps must
// agree for a forward to happen.
class ForwardingTest : public RaftCommandSubmitterTest {
 protected:
  void SetUp() override {
    RaftCommandSubmitterTest::SetUp();
    follower.engine->leader = 2;
    follower.record->map_node(2, "n2");
    // As the only entry it repeats, so the follower's own engine never commits and any success
    // must have come through the leader.
    follower.engine->script = {error(EKind::NotLeader, "n2", 2)};
    // Looks the submitter up at call time and answers null for any other id.
    follower.submitter->set_leader_provider([this](const std::string& id) {
      return id == "n2" ? leader.submitter : nullptr;
    });
  }
  Node follower{"n1"};
  Node leader{"n2"};
};

TEST_F(ForwardingTest, TheLeaderAppliesUnderTheFollowersRequestId) {
  // Index 12 differs from the default 7, so the view check below can tell that the index came from
  // the leader's answer.
  leader.engine->script = {committed({CommandResponse::Success{}}, 12)};
  EXPECT_EQ(submit(follower), MeshResult<CommandResponse>(CommandResponse{CommandResponse::Success{}}));
  ASSERT_EQ(leader.engine->ids.size(), 1U);
  // The id crosses with the forwarded command; the leader does not draw a new one.
  EXPECT_EQ(leader.engine->ids.front(), follower.engine->ids.front());
  // The follower waits for its own view to hold the leader's entry.
  EXPECT_EQ(follower.viewed, std::vector<std::uint64_t>{12});
  EXPECT_TRUE(follower.sleeps.empty());
}

TEST_F(ForwardingTest, RetriesOnlyWhatMayGoDifferentlyNextTime) {
  {
    SCOPED_TRACE("a leader in the Failed state");
    // The leader's engine is ready to succeed, so forwarding to it by mistake would turn the
    // expected error into a success.
    leader.engine->script = {committed({CommandResponse::Success{}})};
    leader.record->set_state(MeshNodeState::Failed);
    auto got = submit(follower);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "Consensus error: Raft error after 15 retries: Not the leader; the leader is n2");
    // A leader marked Failed is never asked: the follower backs off 15 times.
    EXPECT_TRUE(leader.engine->ids.empty());
    EXPECT_EQ(follower.sleeps.size(), 15U);
  }
  {
    SCOPED_TRACE("the leader's other errors are the caller's");
    // Local nodes replace the fixture's pair, whose leader is now Failed and whose follower
    // already holds recorded sleeps.
    Node f("n1");
    Node l("n2");
    f.engine->leader = 2;
    f.record->map_node(2, "n2");
    f.engine->script = {error(EKind::NotLeader, "n2", 2)};
    f.submitter->set_leader_provider([&](const std::string&) { return l.submitter; });
    // A refusal by the leader's engine ends the submission at once, with the same text as if the
    // local engine had refused.
    l.engine->script = {error(EKind::Refused, "full")};
    auto got = run(f.submitter->submit(kCommand));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MeshRegistryError::consensus("Raft error: Refused by the consensus engine: full"));
    EXPECT_TRUE(f.sleeps.empty());
  }
  {
    SCOPED_TRACE("no provider: back off and try again");
    Node f("n1");
    f.engine->leader = 2;
    f.record->map_node(2, "n2");
    // Without a provider the first answer cannot be forwarded, so the follower sleeps 200 ms and
    // asks its own engine again, which now commits.
    f.engine->script = {error(EKind::NotLeader, "n2", 2), committed({CommandResponse::Success{}})};
    EXPECT_TRUE(run(f.submitter->submit(kCommand)));
    EXPECT_EQ(f.sleeps, ms({200}));
  }
  {
    SCOPED_TRACE("the leader in a minority answers NotLeader: back off");
    Node f("n1");
    Node l("n2");
    f.engine->leader = 2;
    f.record->map_node(2, "n2");
    // Attempts 1 and 2 are forwarded and turned away, costing 200 and 400 ms; attempt 3 is
    // committed by the follower's own engine, as if leadership had moved to it.
    f.engine->script = {error(EKind::NotLeader, "n2", 2), error(EKind::NotLeader, "n2", 2),
                        committed({CommandResponse::Success{}})};
    f.submitter->set_leader_provider([&](const std::string&) { return l.submitter; });
    // An hour is far beyond the 8000 ms bound, so the leader refuses before reaching its engine.
    // That matters here because its script is empty and could not answer a write.
    l.engine->leaderless = std::chrono::hours(1);
    EXPECT_TRUE(run(f.submitter->submit(kCommand)));
    EXPECT_EQ(f.sleeps, ms({200, 400}));
  }
}

}  // namespace
}  // namespace kyr::core::testing
