// Proposals that reach the leader's loop in one turn are one append: the leader makes
// them durable with one WAL sync, each follower gets them in one message and makes them
// durable with one sync too; and when that sync fails, every proposal of the batch fails
// with it and none is applied by the leader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../transport/transport_fixture.hpp"
#include "core/mesh/raft/fsm_adapter.hpp"
#include "core/mesh/raft/raft_node.hpp"
#include "core/mesh/raft/state_machine.hpp"
#include "support/eventually.hpp"
#include "support/loopback_mesh.hpp"

namespace kyr::core::testing {
namespace {

namespace tt = mesh::transport_test;
using mesh::RaftNodeError;
using mesh::RaftNodeResult;
using mesh::RaftProposal;
using Cmd = KyrCommand;

constexpr int kBatchSize = 32;
constexpr unsigned kHeartbeatMs = 100;
// Several heartbeats: long enough for a stray write to show in the counts.
constexpr auto kSettle = std::chrono::milliseconds(4 * kHeartbeatMs);

// The log's own WAL syncs of one node, counted; once `failing`, each fails with EIO.
struct CountedWalSync {
  std::atomic<int> calls{0};
  std::atomic<bool> failing{false};
  int operator()(int fd) {
    calls.fetch_add(1, std::memory_order_relaxed);
    if (failing.load()) {
      errno = EIO;
      return -1;
    }
    return ::fdatasync(fd);
  }
};

// Holds a node's loop thread in one task until released (at the latest when it goes).
class HeldLoop {
 public:
  explicit HeldLoop(boost::asio::io_context& loop) : state_(std::make_shared<State>()) {
    boost::asio::post(loop, [state = state_] {
      state->entered.set_value();
      state->opened.wait();
    });
  }
  HeldLoop(const HeldLoop&) = delete;
  HeldLoop& operator=(const HeldLoop&) = delete;
  ~HeldLoop() { release(); }
  [[nodiscard]] bool entered() {
    return state_->entered_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  void release() {
    if (released_) return;
    released_ = true;
    state_->open.set_value();
  }

 private:
  struct State {
    std::promise<void> entered;
    std::future<void> entered_future = entered.get_future();
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
  };
  std::shared_ptr<State> state_;
  bool released_ = false;
};

using Outcome = std::optional<RaftNodeResult<RaftProposal>>;

std::string outcome_text(const Outcome& outcome) {
  if (!outcome) return "no answer";
  if (!*outcome) return outcome->error().to_string();
  return fmt::format("applied at {}", (*outcome)->index);
}

bool lost_leadership(const Outcome& outcome) {
  if (!outcome || *outcome) return false;
  const auto kind = outcome->error().kind();
  return kind == RaftNodeError::Kind::LeadershipLost || kind == RaftNodeError::Kind::NotLeader ||
         kind == RaftNodeError::Kind::NoLeader;
}

class RaftGroupCommit : public LoopbackMeshFixture {
 protected:
  struct Member : CommandNode {
    std::shared_ptr<CountedWalSync> syncs = std::make_shared<CountedWalSync>();
    boost::asio::io_context* loop = nullptr;  // owned by the node
  };

  void SetUp() override {
    LoopbackMeshFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_transports({"alpha", "beta", "gamma"}, tt::plain_config));
    for (const auto& name : names_) {
      auto& m = *members_.emplace_back(std::make_unique<Member>());
      m.name = name;
      m.node = start_raft_node(
          name,
          [&](mesh::RaftNodeOptions& options) {
            use_command_machine(m, options);
            // Longer than the fixture's: a loaded machine must not depose the leader in
            // the middle of a measurement.
            options.election_timeout_ms = 1000;
            options.heartbeat_ms = kHeartbeatMs;
          },
          [&](mesh::LogStorage::Options& log, boost::asio::io_context& loop) {
            log.sync_wal = [syncs = m.syncs](int fd) { return (*syncs)(fd); };
            m.loop = &loop;
          });
      ASSERT_TRUE(m.node);
    }
  }

  void TearDown() override {
    for (auto& m : members_) m->node.reset();
    LoopbackMeshFixture::TearDown();
  }

  Member* leader(const std::vector<Member*>& among) {
    for (auto* m : among) {
      if (m->node->metrics().state == RAFT_LEADER) return m;
    }
    return nullptr;
  }
  std::vector<Member*> all() {
    std::vector<Member*> out;
    for (auto& m : members_) out.push_back(m.get());
    return out;
  }

  // A leader among `among`, which all hold the same log, committed, and applied as far.
  // (Configuration entries never reach the state machine: applied may stay behind.)
  bool idle(const std::vector<Member*>& among) {
    if (leader(among) == nullptr) return false;
    const auto first = among.front()->node->metrics();
    for (auto* m : among) {
      const auto x = m->node->metrics();
      if (x.term != first.term || x.last_index != first.last_index || x.commit_index != x.last_index ||
          x.last_applied != first.last_applied) {
        return false;
      }
    }
    return true;
  }
  static std::vector<int> sync_counts(const std::vector<Member*>& among) {
    std::vector<int> out;
    for (auto* m : among) out.push_back(m->syncs->calls.load());
    return out;
  }
  // The sync counts of an idle cluster once they stayed put over several heartbeats.
  std::optional<std::vector<int>> quiet_counts(const std::vector<Member*>& among) {
    std::vector<int> counts;
    const bool quiet = kyr::test::eventually([&] {
      if (!idle(among)) return false;
      counts = sync_counts(among);
      std::this_thread::sleep_for(kSettle);
      return idle(among) && sync_counts(among) == counts;
    });
    if (!quiet) {
      for (auto* m : among) {
        const auto x = m->node->metrics();
        ADD_FAILURE() << m->name << " state " << x.state << " term " << x.term << " last " << x.last_index << " applied "
                      << x.last_applied << " commit " << x.commit_index << " syncs " << m->syncs->calls.load();
      }
      return std::nullopt;
    }
    return counts;
  }

  // Proposes kBatchSize puts of `module` on `lead` while its loop is held, so that every
  // one reaches the loop before it runs again, and collects their answers.
  void propose_together(Member& lead, const std::string& module, std::uint8_t tag, std::vector<Outcome>& out,
                        int count = kBatchSize) {
    auto results = std::make_shared<std::vector<Outcome>>(count);
    {
      HeldLoop held(*lead.loop);
      ASSERT_TRUE(held.entered()) << "the loop of " << lead.name << " never ran";
      for (int i = 0; i < count; ++i) {
        mesh::RequestId id{};
        id[0] = static_cast<std::uint8_t>(i);
        id[3] = static_cast<std::uint8_t>(i >> 8);
        id[1] = tag;
        id[2] = 0x6C;
        Cmd command{Cmd::KvPut{module, fmt::format("k{}", i), {static_cast<std::uint8_t>(i)}, 0}};
        boost::asio::co_spawn(clients_, lead.node->client_write(id, std::move(command)),
                              [results, i](std::exception_ptr, RaftNodeResult<RaftProposal> result) {
                                (*results)[i] = std::move(result);
                              });
      }
      // Each write runs on this thread up to where it has posted its proposal to the
      // held loop and waits for the answer.
      clients_.restart();
      clients_.poll();
      for (int i = 0; i < count; ++i) {
        ASSERT_FALSE((*results)[i]) << i << " answered while the loop was held: " << outcome_text((*results)[i]);
      }
    }
    const auto answered = [&] {
      return std::all_of(results->begin(), results->end(), [](const Outcome& o) { return o.has_value(); });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answered() && std::chrono::steady_clock::now() < deadline) {
      clients_.restart();
      clients_.run_for(std::chrono::milliseconds(50));
    }
    out = *results;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(out[i]) << i << " never answered";
  }

  // One put on whichever of `among` leads, tried again while leadership moves; its index.
  std::uint64_t write_once(const std::vector<Member*>& among, const std::string& module) {
    for (std::uint8_t attempt = 0; attempt < 5; ++attempt) {
      Member* lead = nullptr;
      if (!kyr::test::eventually([&] { return (lead = leader(among)) != nullptr; })) break;
      mesh::RequestId id{};
      id[0] = attempt;
      id[2] = 0x1E;
      auto answer = std::make_shared<Outcome>();
      boost::asio::co_spawn(clients_, lead->node->client_write(id, Cmd{Cmd::KvPut{module, "k", {1}, 0}}),
                            [answer](std::exception_ptr, RaftNodeResult<RaftProposal> r) { *answer = std::move(r); });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!*answer && std::chrono::steady_clock::now() < deadline) {
        clients_.restart();
        clients_.run_for(std::chrono::milliseconds(50));
      }
      const Outcome result = *answer;
      if (result && *result) return (*result)->index;
      if (!lost_leadership(result)) {
        ADD_FAILURE() << "write on " << lead->name << ": " << outcome_text(result);
        return 0;
      }
    }
    ADD_FAILURE() << "no leader kept its leadership for one write";
    return 0;
  }

  // Keys of `module` in `m`'s database, as another connection reads them.
  std::string keys_of(const Member& m, const std::string& module) const {
    const auto rows = query_at(db_of(m.name), fmt::format("SELECT COUNT(*) FROM kv_store WHERE module_id = '{}'", module));
    return rows.empty() ? std::string("(unreadable)") : rows.front();
  }

  // Declared before the nodes' members: answers may be posted to it until they stop.
  boost::asio::io_context clients_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(RaftGroupCommit, ABatchOfConcurrentProposalsCostsOneSyncPerNode) {
  // A leadership change in the middle adds a barrier entry and its syncs to the count:
  // the batch then goes again, under another module, once the cluster is idle.
  for (std::uint8_t attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 3) << "no leader kept its leadership through the batch in three tries";
    const auto nodes = all();
    const auto before = quiet_counts(nodes);
    ASSERT_TRUE(before) << "the cluster never went idle";
    Member* found = leader(nodes);
    if (found == nullptr) continue;  // deposed since
    Member& lead = *found;
    const auto start = lead.node->metrics();
    const std::string module = fmt::format("batch{}", attempt);

    std::vector<Outcome> results;
    ASSERT_NO_FATAL_FAILURE(propose_together(lead, module, attempt, results));
    if (std::any_of(results.begin(), results.end(), lost_leadership)) continue;

    // Every proposal applied, at the indices right after what the log held.
    std::vector<std::uint64_t> indices;
    for (int i = 0; i < kBatchSize; ++i) {
      ASSERT_TRUE(*results[i]) << i << ": " << outcome_text(results[i]);
      indices.push_back((*results[i])->index);
    }
    std::sort(indices.begin(), indices.end());
    for (int i = 0; i < kBatchSize; ++i) EXPECT_EQ(indices[i], start.last_index + 1 + i);

    // Every node holds and applied the batch; then its syncs stay put.
    const std::uint64_t last = start.last_index + kBatchSize;
    ASSERT_TRUE(kyr::test::eventually([&] {
      return std::all_of(nodes.begin(), nodes.end(), [&](Member* m) { return m->node->metrics().last_applied >= last; });
    }));
    ASSERT_TRUE(kyr::test::eventually([&] {
      const auto now = sync_counts(nodes);
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (now[i] <= (*before)[i]) return false;
      }
      return true;
    })) << "a node never synced its WAL for the batch";
    std::this_thread::sleep_for(kSettle);
    const auto after = sync_counts(nodes);
    if (std::any_of(nodes.begin(), nodes.end(), [&](Member* m) { return m->node->metrics().term != start.term; })) {
      continue;
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(after[i] - (*before)[i], 1)
          << nodes[i]->name << (nodes[i] == &lead ? " (leader)" : " (follower)") << " synced its WAL "
          << after[i] - (*before)[i] << " times for " << kBatchSize << " proposals";
      EXPECT_EQ(keys_of(*nodes[i], module), std::to_string(kBatchSize)) << nodes[i]->name;
    }
    return;
  }
}

TEST_F(RaftGroupCommit, AFailedBatchFailsEveryProposalInIt) {
  const auto nodes = all();
  ASSERT_TRUE(quiet_counts(nodes)) << "the cluster never went idle";
  Member* found = leader(nodes);
  ASSERT_NE(found, nullptr) << "deposed as soon as found";
  Member& lead = *found;
  const auto start = lead.node->metrics();
  const int synced_before = lead.syncs->calls.load();
  lead.syncs->failing = true;

  std::vector<Outcome> results;
  ASSERT_NO_FATAL_FAILURE(propose_together(lead, "batch", 0, results));
  // Each fails as the engine's I/O error, the outcome known: not applied.
  const std::string io_error = raft_strerror(RAFT_IOERR);
  for (int i = 0; i < kBatchSize; ++i) {
    ASSERT_FALSE(*results[i]) << i << ": " << outcome_text(results[i]);
    EXPECT_EQ(results[i]->error().kind(), RaftNodeError::Kind::Refused) << i << ": " << outcome_text(results[i]);
    EXPECT_EQ(results[i]->error().detail(), io_error) << i;
  }
  EXPECT_GT(lead.syncs->calls.load(), synced_before) << "the batch never reached the WAL sync";
  EXPECT_TRUE(kyr::test::eventually([&] { return lead.node->metrics().state == RAFT_UNAVAILABLE; }))
      << "the leader did not stop after its log failed";
  EXPECT_EQ(lead.node->metrics().term, start.term) << "leadership moved before the batch";

  // The other two go on without it. The batch reached them in one message or not at all,
  // so both end with all of it (a leader that held it won) or none of it.
  std::vector<Member*> others;
  for (auto* m : nodes) {
    if (m != &lead) others.push_back(m);
  }
  const std::uint64_t next = write_once(others, "after");
  ASSERT_NE(next, 0U);
  ASSERT_TRUE(kyr::test::eventually([&] {
    return std::all_of(others.begin(), others.end(), [&](Member* m) { return m->node->metrics().last_applied >= next; });
  }));
  const std::string survivors = keys_of(*others[0], "batch");
  EXPECT_TRUE(survivors == "0" || survivors == std::to_string(kBatchSize)) << others[0]->name << ": " << survivors;
  EXPECT_EQ(keys_of(*others[1], "batch"), survivors) << others[1]->name;

  // The failed leader never applied any of it.
  lead.node->stop();
  EXPECT_EQ(lead.sm->applied_index(), start.last_applied);
  EXPECT_EQ(keys_of(lead, "batch"), "0");
}

// More proposals than one engine append takes: the leader's failed sync fails two appends
// at once. The node stops (it does not crash), nothing is acknowledged, the others go on.
TEST_F(RaftGroupCommit, AFailureAcrossTwoAppendsStopsTheLeaderAndAcknowledgesNothing) {
  constexpr int kTwoAppends = 300;
  const auto nodes = all();
  ASSERT_TRUE(quiet_counts(nodes)) << "the cluster never went idle";
  Member& lead = *leader(nodes);
  const auto start = lead.node->metrics();
  lead.syncs->failing = true;
  std::vector<Outcome> results;
  ASSERT_NO_FATAL_FAILURE(propose_together(lead, "wide", 0, results, kTwoAppends));
  for (int i = 0; i < kTwoAppends; ++i) {
    ASSERT_FALSE(*results[i]) << i << ": " << outcome_text(results[i]);
    const auto kind = results[i]->error().kind();
    EXPECT_TRUE(kind == RaftNodeError::Kind::Refused || kind == RaftNodeError::Kind::LeadershipLost)
        << i << ": " << outcome_text(results[i]);
  }
  EXPECT_TRUE(kyr::test::eventually([&] { return lead.node->metrics().state == RAFT_UNAVAILABLE; }));
  std::vector<Member*> others;
  for (auto* m : nodes) {
    if (m != &lead) others.push_back(m);
  }
  ASSERT_NE(write_once(others, "after"), 0U);
  lead.node->stop();
  EXPECT_EQ(lead.sm->applied_index(), start.last_applied);
  EXPECT_EQ(keys_of(lead, "wide"), "0");
}

}  // namespace
}  // namespace kyr::core::testing
