// Three nodes as processes of their own (kyr-raft-node) on loopback, a proxy on every
// link: writes through any node, kill -9, a stopped leader, restarts, snapshot
// catch-up and partitions, with the real state machine on each node's database.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/eventually.hpp"
#include "support/raft_process_cluster.hpp"
#include "support/sample_commands.hpp"
#include "support/state_machine_fixture.hpp"

namespace kyr::core::testing {
namespace {

using Cmd = KyrCommand;
namespace rn = kyr::test::raft_node;

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Cmd put(const std::string& key, const std::string& value) {
  return {Cmd::KvPut{"app", key, std::vector<std::uint8_t>(value.begin(), value.end()), now_s()}};
}

class RaftProcessesTest : public StateMachineFixture {
 protected:
  // Election timeouts of a second: under sanitizers and a busy machine a shorter one
  // brings elections nobody asked for, and the tests check who leads.
  static kyr::test::RaftProcessCluster::Options options_for_tests() {
    kyr::test::RaftProcessCluster::Options o;
    o.election_ms = 1000;
    o.heartbeat_ms = 100;
    return o;
  }
  void start(kyr::test::RaftProcessCluster::Options options = options_for_tests()) {
    cluster_ = std::make_unique<kyr::test::RaftProcessCluster>(dir_.path() / "cluster", std::move(options));
    ASSERT_TRUE(cluster_->start_all());
  }
  void TearDown() override {
    if (HasFailure() && cluster_) {
      for (const auto& n : cluster_->names()) std::cerr << "--- " << n << " ---\n" << cluster_->log_of(n) << "\n";
    }
    cluster_.reset();
    StateMachineFixture::TearDown();
  }

  std::string leader(const std::set<std::string>& among = {}) {
    auto l = cluster_->leader(among);
    EXPECT_TRUE(l) << "no leader";
    return l.value_or(cluster_->names().front());
  }
  std::string follower_of(const std::string& leader_name) {
    for (const auto& n : cluster_->names()) {
      if (n != leader_name) return n;
    }
    return {};
  }
  rn::Reply call(const std::string& node, const Cmd& command) { return cluster_->client(node).call(command); }
  // Applied without a refusal from the state machine.
  static bool ok(const rn::Reply& r) { return r.applied() && r.error_text().empty(); }
  // Sent until applied: a loaded machine may hold an election at any time, and these
  // writes are not what the test is about.
  bool write(const std::string& node, const Cmd& command) {
    return kyr::test::eventually([&] { return ok(call(node, command)); });
  }

  // Every node's replicated state and audit trail, once all have applied the same. A
  // node that installed a snapshot has no audit rows from before it. A write whose caller
  // gave up (a forward past its deadline) may still be appended and committed after the
  // writers stop, just after the nodes agreed: so the nodes are read again, for a while,
  // until they hold the same. An entry applied differently keeps its audit row, so
  // waiting does not hide a divergence.
  void expect_equal_everywhere(bool audit_too = true) {
    const auto& names = cluster_->names();
    const auto audit = "SELECT raft_index || ' ' || raft_term || ' ' || operation || ' ' || ifnull(target_id,'-') || ' ' "
                       "|| result FROM audit_entries ORDER BY raft_index";
    ASSERT_TRUE(cluster_->converged()) << cluster_->describe_views();
    std::vector<std::vector<std::string>> states;
    std::vector<std::vector<std::string>> audits;
    const auto same = [](const auto& all) {
      return std::all_of(all.begin(), all.end(), [&](const auto& one) { return one == all.front(); });
    };
    (void)kyr::test::eventually(
        [&] {
          if (!cluster_->converged(std::chrono::milliseconds(500))) return false;
          states.clear();
          audits.clear();
          for (const auto& n : names) {
            states.push_back(state_dump_of(cluster_->db(n)));
            audits.push_back(audit_too ? query_at(cluster_->db(n), audit) : std::vector<std::string>{});
          }
          return same(states) && same(audits);
        },
        std::chrono::seconds(5));
    ASSERT_EQ(states.size(), names.size()) << cluster_->describe_views();
    EXPECT_FALSE(query_at(cluster_->db(names[0]), audit).empty());
    for (std::size_t i = 1; i < names.size(); ++i) {
      EXPECT_EQ(states[i], states[0]) << names[i];
      EXPECT_EQ(audits[i], audits[0]) << names[i];
    }
  }

  std::unique_ptr<kyr::test::RaftProcessCluster> cluster_;
};

// (1) A write sent to a follower reaches all three databases, with the same index and
// term in every audit row.
TEST_F(RaftProcessesTest, AWriteViaAFollowerReachesEveryDatabase) {
  start();
  const auto l = leader();
  const auto f = follower_of(l);
  const auto reply = call(f, put("k", "via-follower"));
  ASSERT_TRUE(ok(reply)) << reply.error_text();
  expect_equal_everywhere();
  EXPECT_EQ(query_at(cluster_->db(f), "SELECT count(*) FROM kv_store WHERE module_id = 'app' AND key = 'k'"),
            std::vector<std::string>{"1"});

  // The client port refuses what does not read and goes on serving.
  auto client = cluster_->client(f);
  const std::vector<std::vector<std::uint8_t>> hostile = {{0x00}, {0x00, 0xff, 0xff, 0xff}, {0x07}, {0x01, 0x02}};
  for (const auto& body : hostile) {
    const auto r = client.call_raw(body);
    EXPECT_TRUE(r.status == rn::Status::BadRequest || r.status == rn::Status::Info) << r.text;
  }
  ASSERT_TRUE(write(f, put("k", "still-serving")));
}

// (2) The leader killed -9: another takes writes; the old one, back, refuses or
// forwards clearly and ends equal. A stopped leader, resumed after the others moved
// on, acknowledges nothing that was not committed.
TEST_F(RaftProcessesTest, KilledAndStoppedLeadersLoseNothingAcknowledged) {
  start();
  const auto first = leader();
  ASSERT_TRUE(write(first, put("a", "1")));
  cluster_->kill9(first);
  std::set<std::string> others;
  for (const auto& n : cluster_->names()) {
    if (n != first) others.insert(n);
  }
  const auto killed_at = std::chrono::steady_clock::now();
  const auto second = leader(others);
  ASSERT_NE(second, first);
  ASSERT_TRUE(write(second, put("a", "2")));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at);
  RecordProperty("new_leader_takes_writes_ms", static_cast<int>(took.count()));

  ASSERT_TRUE(cluster_->start(first));
  const auto back = call(first, put("b", "from-old"));
  if (!back.applied()) {
    EXPECT_EQ(back.status, rn::Status::NotApplied) << back.text;
    EXPECT_TRUE(back.text == "No leader known" || back.text.starts_with("Not the leader; the leader is"))
        << back.text;
  }
  ASSERT_TRUE(write(second, put("a", "3")));
  expect_equal_everywhere();

  // The current leader stops; a write sent to it waits in its socket.
  const auto stopped = leader();
  cluster_->pause(stopped);
  auto pending = std::async(std::launch::async, [&] { return call(stopped, put("paused", "x")); });
  std::set<std::string> rest;
  for (const auto& n : cluster_->names()) {
    if (n != stopped) rest.insert(n);
  }
  const auto third = leader(rest);
  ASSERT_TRUE(write(third, put("a", "4")));
  cluster_->resume(stopped);
  const auto late = pending.get();
  ASSERT_TRUE(write(third, put("a", "5")));
  expect_equal_everywhere();
  const auto paused_rows =
      query_at(cluster_->db(third), "SELECT count(*) FROM kv_store WHERE module_id = 'app' AND key = 'paused'");
  if (late.applied()) {
    EXPECT_EQ(paused_rows, std::vector<std::string>{"1"}) << "acknowledged but not committed";
  } else {
    EXPECT_NE(late.status, rn::Status::BadRequest) << late.text;
  }
}

// (3) A follower restarted after a trust policy was added and revoked holds the same
// policies and goes on applying.
TEST_F(RaftProcessesTest, AFollowerRestartedAfterTrustChangesMatchesAndGoesOn) {
  start();
  const auto l = leader();
  const auto f = follower_of(l);
  auto p = samples::policy(false);
  p.fingerprint = "SHA256:vendor";
  ASSERT_TRUE(write(l, {Cmd::AddTrustPolicy{p}}));
  ASSERT_TRUE(write(l, {Cmd::RevokeTrustPolicy{p.fingerprint, "root"}}));
  ASSERT_TRUE(cluster_->converged()) << cluster_->describe_views();
  ASSERT_TRUE(cluster_->restart(f));
  ASSERT_TRUE(write(leader(), put("after", "restart")));
  expect_equal_everywhere();
  EXPECT_EQ(query_at(cluster_->db(f), "SELECT revoked FROM trust_policies WHERE fingerprint = 'SHA256:vendor'"),
            std::vector<std::string>{"1"});
}

// (4) A follower down for more than a thousand writes catches up by a snapshot: key
// values, a key with an expiry and the trust policies equal the others'.
TEST_F(RaftProcessesTest, AFollowerDownForManyWritesCatchesUpBySnapshot) {
  auto options = options_for_tests();
  options.snapshot_threshold = 256;
  options.snapshot_trailing = 64;
  start(options);
  const auto l = leader();
  const auto f = follower_of(l);
  ASSERT_TRUE(write(l, put("before", "1")));
  ASSERT_TRUE(cluster_->converged()) << cluster_->describe_views();
  cluster_->kill9(f);

  // Four writers on the leader, 1,040 writes in all.
  std::vector<std::future<int>> writers;
  for (int w = 0; w < 4; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w] {
      auto client = cluster_->client(l);
      int done = 0;
      // A loaded machine may see an election meanwhile: a write is tried again (through
      // this node, which forwards to whichever leads), as a client would.
      for (int i = 0; i < 260; ++i) {
        const auto command = put(fmt::format("k{}", (w * 260 + i) % 97), fmt::format("{}", i));
        done += kyr::test::eventually([&] { return ok(client.call(command)); });
      }
      return done;
    }));
  }
  for (auto& w : writers) EXPECT_EQ(w.get(), 260);
  ASSERT_TRUE(write(l, {Cmd::KvPutWithTtl{"app", "ttl", {7}, now_s(), 3600}}));
  auto p = samples::policy(false);
  p.fingerprint = "SHA256:late";
  ASSERT_TRUE(write(l, {Cmd::AddTrustPolicy{p}}));

  ASSERT_TRUE(cluster_->start(f));
  expect_equal_everywhere(false);
  auto v = cluster_->view(f);
  ASSERT_TRUE(v);
  EXPECT_GE(v->installs, 1u) << "caught up without a snapshot";
  EXPECT_EQ(query_at(cluster_->db(f), "SELECT expires_at IS NOT NULL FROM kv_store WHERE module_id = 'app' AND key = 'ttl'"),
            std::vector<std::string>{"1"});
}

// A disk fault on one node's database stops that node (fail-stop): it says so, its view
// reads unavailable with no leader, a write sent to it fails, and the other two go on.
// Restarted on a healthy disk it loads what it stored, catches up and ends equal.
TEST_F(RaftProcessesTest, ANodeWhoseDiskFailsStopsAndTheOthersGoOn) {
  start();
  const auto l = leader();
  const auto f = follower_of(l);
  ASSERT_TRUE(write(l, put("d", "0")));
  ASSERT_TRUE(cluster_->converged()) << cluster_->describe_views();
  auto on_disk = [&](std::string_view sql) {
    auto db = sqlite::Database::open(cluster_->db(f), raw_options());
    ASSERT_TRUE(db) << db.error().to_string();
    auto ran = db->execute_script(sql);
    ASSERT_TRUE(ran) << ran.error().to_string();
  };
  on_disk("CREATE TRIGGER disk_fault BEFORE INSERT ON kv_store WHEN NEW.key GLOB 'raft_log_*' "
          "BEGIN SELECT RAISE(ABORT, 'disk fault'); END;");
  ASSERT_TRUE(write(leader(), put("d", "1")));
  ASSERT_TRUE(kyr::test::eventually([&] {
    auto v = cluster_->view(f);
    return v && v->state == 0 /* RAFT_UNAVAILABLE */ && v->leader.empty();
  }));
  const auto refused = call(f, put("d", "via-stopped"));
  EXPECT_FALSE(refused.applied());
  EXPECT_EQ(refused.text, "Raft node stopped");
  for (int i = 2; i <= 10; ++i) ASSERT_TRUE(write(leader(), put("d", std::to_string(i))));
  EXPECT_NE(cluster_->log_of(f).find("Raft node stopped after a storage failure"), std::string::npos);

  // The disk heals; the node, restarted, rejoins.
  on_disk("DROP TRIGGER disk_fault;");
  EXPECT_EQ(cluster_->stop(f), 0);
  ASSERT_TRUE(cluster_->start(f));
  ASSERT_TRUE(write(leader(), put("d", "11")));
  expect_equal_everywhere();
  EXPECT_EQ(query_at(cluster_->db(f), "SELECT count(*) FROM audit_entries WHERE target_id = 'app:d'"),
            std::vector<std::string>{"12"});
}

// (5) The leader cut off: the majority elects and writes, the minority's writes fail
// clearly; after the heal all converge. A follower cut off and back deposes no one.
TEST_F(RaftProcessesTest, PartitionsFailClearlyAndHealWithoutDeposing) {
  start();
  const auto old = leader();
  ASSERT_TRUE(write(old, put("p", "0")));
  cluster_->isolate(old, true);
  std::set<std::string> majority;
  for (const auto& n : cluster_->names()) {
    if (n != old) majority.insert(n);
  }
  const auto fresh = leader(majority);
  ASSERT_TRUE(write(fresh, put("p", "1")));
  const auto asked = std::chrono::steady_clock::now();
  const auto refused = call(old, put("q", "minority"));
  RecordProperty("minority_write_fails_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
  EXPECT_FALSE(refused.applied());
  EXPECT_FALSE(refused.text.empty());
  cluster_->isolate(old, false);
  ASSERT_TRUE(write(leader(), put("p", "2")));
  expect_equal_everywhere();
  EXPECT_EQ(query_at(cluster_->db(old), "SELECT count(*) FROM audit_entries WHERE target_id = 'app:q'"),
            std::vector<std::string>{"0"});

  // A follower cut off for many election timeouts rejoins without an election.
  const auto now_leader = leader();
  const auto before = cluster_->view(now_leader);
  ASSERT_TRUE(before);
  const auto f = follower_of(now_leader);
  cluster_->isolate(f, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(cluster_->options().election_ms * 4));
  cluster_->isolate(f, false);
  ASSERT_TRUE(write(now_leader, put("p", "3")));
  expect_equal_everywhere();
  const auto after = cluster_->view(now_leader);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, 3);
  EXPECT_EQ(after->term, before->term);
}

// Writers keep the nodes applying in batches while the leader is killed -9 three
// times: every acknowledged write is on every node afterwards. A write answered by a
// node that led one unbroken term through the call (so applied there, not forwarded)
// is already readable in that node's database when the answer arrives.
TEST_F(RaftProcessesTest, LeadersKilledMidBatchLoseNothingAcknowledgedAndAnswerOnlyWhatIsReadable) {
  start();
  constexpr int kWriters = 8;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::vector<std::string> unreadable;
  int checked = 0;
  auto writer = [&](int w) {
    std::map<std::string, std::unique_ptr<rn::Client>> clients;
    for (const auto& n : cluster_->names()) clients.emplace(n, std::make_unique<rn::Client>(cluster_->member(n).client));
    std::size_t target = static_cast<std::size_t>(w) % cluster_->names().size();
    for (int n = 0; !stop; ++n) {
      const auto& node = cluster_->names()[target];
      const auto key = fmt::format("w{}-{}", w, n);
      const auto before = clients.at(node)->view();
      const auto reply = clients.at(node)->call(put(key, "v"));
      if (!ok(reply)) {
        target = (target + 1) % cluster_->names().size();
        if (reply.status == rn::Status::NotApplied) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      const auto rows =
          query_at(cluster_->db(node), fmt::format("SELECT count(*) FROM kv_store WHERE module_id = 'app' AND key = '{}'", key));
      const auto after = clients.at(node)->view();
      std::lock_guard lock(mutex);
      acknowledged.push_back(key);
      if (before && after && before->state == 3 && after->state == 3 && before->term == after->term) {
        ++checked;
        if (rows != std::vector<std::string>{"1"}) unreadable.push_back(key + " at " + node);
      } else {
        // Answered through a follower: go round, so that every writer meets the leader
        // too and the readability check has writes to look at.
        target = (target + 1) % cluster_->names().size();
      }
    }
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto l = leader();
    cluster_->kill9(l);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(cluster_->start(l));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (auto& t : writers) t.join();

  expect_equal_everywhere();
  EXPECT_GT(checked, 0);
  EXPECT_TRUE(unreadable.empty()) << unreadable.size() << " answered before readable, first " << unreadable.front();
  for (const auto& n : cluster_->names()) {
    const auto rows = query_at(cluster_->db(n), "SELECT key FROM kv_store WHERE module_id = 'app'");
    const std::set<std::string> present(rows.begin(), rows.end());
    std::size_t lost = 0;
    for (const auto& key : acknowledged) lost += present.contains(key) ? 0 : 1;
    EXPECT_EQ(lost, 0u) << n << " lost acknowledged writes, of " << acknowledged.size();
  }
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  RecordProperty("checked_at_answer", checked);
}

}  // namespace
}  // namespace kyr::core::testing
