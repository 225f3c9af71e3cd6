// Three kyr-raft-node processes with slow links from the leader, so that its appends
// pile up outstanding, and the leader's connections cut while they are: every
// acknowledged write is on every node afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "support/eventually.hpp"
#include "support/raft_process_cluster.hpp"
#include "support/state_machine_fixture.hpp"

namespace kyr::core::testing {
namespace {

using Cmd = KyrCommand;
namespace rn = kyr::test::raft_node;
using Direction = kyr::test::TcpProxy::Direction;

// The value is the key's own bytes, so a row's content follows from its key; the timestamp is in
// whole seconds.
Cmd put(const std::string& key) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return {Cmd::KvPut{"app", key, std::vector<std::uint8_t>(key.begin(), key.end()), now.count()}};
}

class RaftPipelineProcessesTest : public StateMachineFixture {
 protected:
  void TearDown() override {
    // The pointer is still null if the test failed before building the cluster. Logs have to be
    // printed here, while the cluster object that reads them exists.
    if (HasFailure() && cluster_) {
      for (const auto& n : cluster_->names()) std::cerr << "--- " << n << " ---\n" << cluster_->log_of(n) << "\n";
    }
    // The cluster runs under dir_, which the base fixture provides, so it is destroyed before the
    // base teardown.
    cluster_.reset();
    StateMachineFixture::TearDown();
  }
  std::unique_ptr<kyr::test::RaftProcessCluster> cluster_;
};

TEST_F(RaftPipelineProcessesTest, CutsWithAppendsOutstandingLoseNothingAcknowledged) {
  kyr::test::RaftProcessCluster::Options options;
  options.election_ms = 1000;  // under sanitizers a shorter one brings unasked elections
  options.heartbeat_ms = 100;
  cluster_ = std::make_unique<kyr::test::RaftProcessCluster>(dir_.path() / "cluster", options);
  ASSERT_TRUE(cluster_->start_all());
  const auto leader = cluster_->leader({});
  ASSERT_TRUE(leader);
  std::vector<std::string> followers;
  for (const auto& n : cluster_->names()) {
    if (n != *leader) followers.push_back(n);
  }
  for (const auto& f : followers) cluster_->link(*leader, f).set_delay(Direction::ToServer, std::chrono::milliseconds(30));

  constexpr int kWriters = 8;
  constexpr int kWritesEach = 30;
  std::mutex mutex;
  std::set<std::string> acknowledged;
  // Counts failed replies as well as applied ones, so the cut thresholds are still reached when a
  // cut makes writes fail.
  std::atomic<int> answered{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      auto client = cluster_->client(*leader);
      for (int i = 0; i < kWritesEach; ++i) {
        const auto key = "w" + std::to_string(w) + "-" + std::to_string(i);
        const auto reply = client.call(put(key));
        ++answered;
        // A reply can be applied and still carry an error text; only one without it puts the key
        // on the list that every node must hold.
        if (reply.applied() && reply.error_text().empty()) {
          std::lock_guard lock(mutex);
          acknowledged.insert(key);
        }
      }
    });
  }
  // Three cuts of both of the leader's links, each while writes are streaming.
  for (int cut = 1; cut <= 3; ++cut) {
    (void)kyr::test::eventually([&] { return answered.load() >= cut * kWriters * kWritesEach / 4; });
    // With 8 * 30 = 240 writes the cuts fall after 60, 120 and 180 answers, leaving up to 60 to
    // come after the last. If the wait times out, the cut is made anyway.
    for (const auto& f : followers) cluster_->link(*leader, f).cut_now();
  }
  // Joining comes before the next ASSERT, whose early return would destroy joinable threads and
  // terminate the process. It also lets the set be read below without the mutex.
  for (auto& t : writers) t.join();
  for (const auto& f : followers) cluster_->link(*leader, f).set_delay(Direction::ToServer, std::chrono::milliseconds(0));
  // A last write through whoever leads now, so that every node commits past the cuts.
  ASSERT_TRUE(kyr::test::eventually([&] {
    // Looked up again on each attempt, since the cuts may have moved the leadership.
    const auto now = cluster_->leader({});
    if (!now) return false;
    const auto r = cluster_->client(*now).call(put("last"));
    return r.applied() && r.error_text().empty();
  }));
  ASSERT_TRUE(cluster_->converged()) << cluster_->describe_views();
  EXPECT_FALSE(acknowledged.empty());
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  for (const auto& n : cluster_->names()) {
    const auto rows = query_at(cluster_->db(n), "SELECT key FROM kv_store WHERE module_id = 'app'");
    const std::set<std::string> present(rows.begin(), rows.end());
    // Checked one way only: a write whose reply was lost may still have been committed, so extra
    // keys are no failure.
    for (const auto& key : acknowledged) EXPECT_TRUE(present.contains(key)) << key << " acknowledged, missing on " << n;
  }
  // Comparing whole dumps also catches a row that only some nodes hold, which the key check above
  // lets through.
  EXPECT_EQ(state_dump_of(cluster_->db(followers[0])), state_dump_of(cluster_->db(*leader)));
  EXPECT_EQ(state_dump_of(cluster_->db(followers[1])), state_dump_of(cluster_->db(*leader)));
}

}  // namespace
}  // namespace kyr::core::testing
