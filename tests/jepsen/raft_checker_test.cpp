// The consistency checker: concurrent puts and compare-and-swaps on a few keys through
// random nodes of a three-process cluster, amid kill -9, stopped processes and
// partitions. Afterwards every node holds the same values, every acknowledged write is
// in the log, and each key's history is linearizable.
//
// KYR_JEPSEN_SECONDS sets the run's length (20 by default; 180 for the long run);
// KYR_JEPSEN_SEED repeats a run (the seed is printed).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "support/eventually.hpp"
#include "support/mesh_storage_fixture.hpp"
#include "support/raft_process_cluster.hpp"
#include "support/register_linearizability.hpp"

namespace kyr::core::testing {
namespace {

namespace rn = kyr::test::raft_node;
using kyr::test::RegisterOp;

// The search itself, on histories whose answer is known.
TEST(RegisterLinearizability, AcceptsAndRefusesKnownHistories) {
  using K = RegisterOp::Kind;
  struct Case {
    const char* name;
    std::vector<RegisterOp> ops;
    bool linearizable;
  };
  // An operation's fields are kind, expected, value, swapped, known, call and ret, with -1 for an
  // absent key. An unknown outcome has known false, and its ret bounds nothing. In "an unread
  // unknown write is spent once", the unknown put of 2 can explain why the first cas from 1
  // failed, but after the second put of 1 nothing is left to explain the next failure, so the
  // history is refused.
  const std::vector<Case> cases = {
      {"sequential put then cas", {{K::Put, -1, 1, false, true, 0, 1}, {K::Cas, 1, 2, true, true, 2, 3}}, true},
      {"cas sees a value never written", {{K::Put, -1, 1, false, true, 0, 1}, {K::Cas, 5, 2, true, true, 2, 3}}, false},
      {"lost acknowledged write",
       {{K::Put, -1, 1, false, true, 0, 1}, {K::Put, -1, 2, false, true, 2, 3}, {K::Read, -1, 1, false, true, 4, 5}},
       false},
      {"overlapping writes, either order",
       {{K::Put, -1, 1, false, true, 0, 10}, {K::Put, -1, 2, false, true, 1, 9}, {K::Read, -1, 1, false, true, 11, 12}},
       true},
      {"failed cas must not swap",
       {{K::Put, -1, 1, false, true, 0, 1}, {K::Cas, 1, 2, false, true, 2, 3}, {K::Read, -1, 1, false, true, 4, 5}},
       false},
      {"unknown put may have happened",
       {{K::Put, -1, 1, false, false, 0, 0}, {K::Read, -1, 1, false, true, 5, 6}}, true},
      {"unknown put may not have happened",
       {{K::Put, -1, 1, false, false, 0, 0}, {K::Read, -1, -1, false, true, 5, 6}}, true},
      {"unknown put cannot act before its call",
       {{K::Read, -1, 1, false, true, 0, 1}, {K::Put, -1, 1, false, false, 2, 0}}, false},
      {"stale read after a completed write",
       {{K::Put, -1, 1, false, true, 0, 1}, {K::Put, -1, 2, false, true, 2, 3}, {K::Read, -1, 1, false, true, 4, 5},
        {K::Read, -1, 2, false, true, 6, 7}},
       false},
      {"unknown put explains a failed cas",
       {{K::Put, -1, 1, false, true, 0, 1}, {K::Put, -1, 2, false, false, 2, 0}, {K::Cas, 1, 3, false, true, 5, 6}},
       true},
      {"failed cas with no write to explain it",
       {{K::Put, -1, 1, false, true, 0, 1}, {K::Cas, 7, 3, false, false, 2, 0}, {K::Cas, 1, 4, false, true, 5, 6}},
       false},
      {"unknown cas took effect, then was read",
       {{K::Put, -1, 1, false, true, 0, 1}, {K::Cas, 1, 2, false, false, 2, 0}, {K::Read, -1, 2, false, true, 5, 6}},
       true},
      {"an unread unknown write is spent once",
       {{K::Put, -1, 1, false, true, 0, 1}, {K::Put, -1, 2, false, false, 2, 0}, {K::Cas, 1, 3, false, true, 5, 6},
        {K::Put, -1, 1, false, true, 7, 8}, {K::Cas, 1, 4, false, true, 9, 10}},
       false},
      {"two unread unknown writes explain two failed cas",
       {{K::Put, -1, 1, false, true, 0, 1}, {K::Put, -1, 2, false, false, 2, 0}, {K::Put, -1, 5, false, false, 2, 0},
        {K::Cas, 1, 3, false, true, 5, 6}, {K::Put, -1, 1, false, true, 7, 8}, {K::Cas, 1, 4, false, true, 9, 10}},
       true},
  };
  for (const auto& c : cases) {
    const auto r = kyr::test::check_register(c.ops);
    // A search that gives up has reached no verdict, so this is checked apart from the answer
    // itself.
    EXPECT_FALSE(r.gave_up) << c.name;
    EXPECT_EQ(r.linearizable, c.linearizable) << c.name;
  }
}

// A history shaped like a faulty run's: most writes end without an answer and overlap
// everything after them. The search must stay small and still catch a stale read.
TEST(RegisterLinearizability, ManyUnknownOutcomesStayTractable) {
  using K = RegisterOp::Kind;
  // The generator is rebuilt with the same seed on each pass, so both histories are equal up to
  // the final read and only that read decides the answer.
  for (const bool stale_end : {false, true}) {
    std::vector<RegisterOp> ops;
    std::mt19937 rng(7);
    int value = 0, last = -1;
    std::int64_t t = 0;
    for (int i = 0; i < 400; ++i) {
      const int v = value++;
      // Calls start 10 apart and known ones last 5, so known operations never overlap one another;
      // only the unknown ones stay open to the end.
      t += 10;
      switch (rng() % 4) {
        case 0:  // known put
          ops.push_back({K::Put, -1, v, false, true, t, t + 5});
          last = v;
          break;
        case 1:  // unknown put
          ops.push_back({K::Put, -1, v, false, false, t, 0});
          break;
        case 2:  // unknown cas from the last known value
          ops.push_back({K::Cas, last, v, false, false, t, 0});
          break;
        default:  // a read that needs no unknown write
          // Reading the last known put is legal if no unknown write has taken effect since, so
          // this prefix always has a valid order.
          ops.push_back({K::Read, -1, last, false, true, t, t + 5});
          break;
      }
    }
    t += 10;
    ops.push_back({K::Put, -1, value, false, true, t, t + 5});
    // Each value is written by one operation only, so once the closing put has returned nothing
    // can bring `last` back, and reading it must be refused.
    ops.push_back({K::Read, -1, stale_end ? last : value, false, true, t + 10, t + 15});
    const auto r = kyr::test::check_register(ops);
    EXPECT_FALSE(r.gave_up) << "stale end " << stale_end << " after " << r.steps << " steps";
    EXPECT_EQ(r.linearizable, !stale_end) << r.steps << " steps";
  }
}

// Times from all client threads are compared with each other, so they come from one clock that
// never runs backwards.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An unset or empty variable gives the default; text that does not start with a number gives 0, as
// strtoull does.
std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return otherwise;
  return std::strtoull(v, nullptr, 10);
}

// Values are stored as decimal text, 12 as the bytes '1' and '2', so that the final check can turn
// them back with stoi.
std::vector<std::uint8_t> value_bytes(int v) {
  const auto s = std::to_string(v);
  return {s.begin(), s.end()};
}

class RaftCheckerTest : public MeshStorageFixture {
 protected:
  // One key's history, shared by the client threads. The mutex guards both vectors; operations are
  // appended as their replies arrive, which need not be the order of their calls.
  struct Key {
    std::mutex mutex;
    std::vector<RegisterOp> ops;
    std::vector<int> written;  // values acknowledged so far, for plausible expectations
  };

  // Each client thread has its own generator and its own connections, one made per node on first
  // use. It sends one request at a time to a random node and holds no key's lock while it waits,
  // so that requests on the same key really overlap.
  void client_loop(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::map<std::string, std::unique_ptr<rn::Client>> clients;
    const auto& names = cluster_->names();
    while (!stop_.load()) {
      const auto& node = names[rng() % names.size()];
      auto it = clients.find(node);
      if (it == clients.end()) it = clients.emplace(node, std::make_unique<rn::Client>(cluster_->member(node).client)).first;
      const auto& key = keys_[rng() % keys_.size()];
      auto& k = *histories_.at(key);
      RegisterOp op;
      // Numbers are unique across all threads and keys, so a value that is read back points to
      // exactly one write. A request that is refused uses up its number too.
      op.value = next_value_.fetch_add(1);
      KyrCommand command;
      if (rng() % 2 == 0) {
        op.kind = RegisterOp::Kind::Put;
        command = {KyrCommand::KvPut{"app", key, value_bytes(op.value), 0}};
      } else {
        op.kind = RegisterOp::Kind::Cas;
        {
          std::lock_guard lock(k.mutex);
          // Expects one of the last two acknowledged values, so that swaps both succeed and fail:
          // with five written, index 4 or 3. With none written, and otherwise about one time in
          // eight, it expects an absent key (-1).
          op.expected = k.written.empty() || rng() % 8 == 0 ? -1 : k.written[k.written.size() - 1 - rng() % std::min<std::size_t>(k.written.size(), 2)];
        }
        command = {KyrCommand::KvCompareAndSwap{
            "app", key, op.expected < 0 ? std::nullopt : std::optional(value_bytes(op.expected)), value_bytes(op.value)}};
      }
      // The clock is read just before the call and just after it, so the interval encloses the
      // moment the write took effect. A narrower interval could make a correct history look
      // impossible.
      op.call = now_ns();
      const auto reply = it->second->call(command);
      op.ret = now_ns();
      switch (reply.status) {
        case rn::Status::NotApplied:
          not_applied_.fetch_add(1);
          continue;  // never reached the log: not part of the history
        case rn::Status::Unknown:
          // The write may have happened or not, so it stays in the history for the checker to
          // place or leave out, but does not count as acknowledged.
          op.known = false;
          unknown_.fetch_add(1);
          break;
        case rn::Status::Applied:
          if (const auto* cas = std::get_if<mesh::CommandResponse::KvCompareAndSwapResult>(&reply.response.value)) {
            op.swapped = cas->swapped;
          } else if (!std::holds_alternative<mesh::CommandResponse::Success>(reply.response.value)) {
            // This records a failure without leaving the loop, so the operation is still counted
            // and kept in the history.
            ADD_FAILURE() << "unexpected reply: " << reply.error_text();
          }
          acknowledged_.fetch_add(1);
          break;
        default:
          ADD_FAILURE() << "request refused: " << reply.text;
          continue;
      }
      std::lock_guard lock(k.mutex);
      // Only writes known to have taken effect become expected values and count towards the totals
      // compared with the audit trail. A swap that was answered but refused goes into the history
      // alone.
      if (op.known && (op.kind == RegisterOp::Kind::Put || op.swapped)) {
        k.written.push_back(op.value);
        if (op.kind == RegisterOp::Kind::Put) ++acked_puts_;
        else ++acked_swaps_;
      }
      k.ops.push_back(op);
    }
  }

  // One fault at a time, each undone before the next.
  void nemesis_loop(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const auto& names = cluster_->names();
    // Sleeps a random time from lo up to but not including hi, so hi must be the larger. It wakes
    // every 10 ms to see whether the run has ended; the caller then still undoes its fault, as
    // none of the undo steps depends on stop_.
    auto nap = [&](int lo, int hi) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lo + rng() % (hi - lo));
      while (!stop_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    while (!stop_.load()) {
      nap(500, 1500);
      if (stop_.load()) break;
      const auto& victim = names[rng() % names.size()];
      switch (rng() % 3) {
        case 0:
          faults_ << "kill -9 " << victim << "; ";
          cluster_->kill9(victim);
          nap(300, 1500);
          if (!cluster_->start(victim)) ADD_FAILURE() << victim << " did not come back";
          break;
        case 1:
          faults_ << "isolate " << victim << "; ";
          cluster_->isolate(victim, true);
          nap(500, 2000);
          cluster_->isolate(victim, false);
          break;
        default:
          faults_ << "stop " << victim << "; ";
          cluster_->pause(victim);
          nap(300, 1500);
          cluster_->resume(victim);
          break;
      }
    }
  }

  const std::vector<std::string> keys_{"x", "y", "z"};
  // Filled before the threads start and only looked up while they run, so the map itself needs no
  // lock.
  std::map<std::string, std::unique_ptr<Key>> histories_;
  std::unique_ptr<kyr::test::RaftProcessCluster> cluster_;
  std::atomic<bool> stop_{false};
  std::atomic<int> next_value_{0};
  std::atomic<int> acknowledged_{0}, unknown_{0}, not_applied_{0};
  int acked_puts_ = 0, acked_swaps_ = 0;  // under the keys' mutexes
  std::ostringstream faults_;             // nemesis thread only, read after it ends
};

TEST_F(RaftCheckerTest, ConcurrentWritesStayLinearizableAmidKillsAndPartitions) {
  const auto seconds = env_number("KYR_JEPSEN_SECONDS", 20);
  // The seed fixes the random streams, not how the threads and processes interleave, so a repeated
  // run is similar rather than identical.
  const auto seed = env_number("KYR_JEPSEN_SEED", std::random_device{}());
  std::cout << "checker seed " << seed << " (KYR_JEPSEN_SEED), " << seconds << " s" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  for (const auto& k : keys_) histories_[k] = std::make_unique<Key>();

  // No snapshots here: a node that installs one has no audit rows from before it, and the
  // audit trail is what shows every acknowledged write. Catch-up by snapshot has a test
  // of its own.
  kyr::test::RaftProcessCluster::Options options;
  options.snapshot_threshold = 1'000'000;
  cluster_ = std::make_unique<kyr::test::RaftProcessCluster>(dir_.path() / "cluster", options);
  ASSERT_TRUE(cluster_->start_all());
  ASSERT_TRUE(cluster_->leader());

  // No ASSERT may stand between here and the joins: it would return from the test, and destroying
  // a thread that is still joinable ends the process.
  std::vector<std::thread> threads;
  // Each client gets a stream of its own: seed 2 gives 63 to 67, while the nemesis uses 2 itself.
  for (std::uint64_t i = 0; i < 5; ++i) threads.emplace_back([this, seed, i] { client_loop(seed * 31 + i + 1); });
  std::thread nemesis([this, seed] { nemesis_loop(seed); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop_.store(true);
  // The nemesis undoes its last fault before it ends, so the clients finish their last calls with
  // that node back. faults_ may be read only after this join.
  nemesis.join();
  for (auto& t : threads) t.join();
  std::cout << "faults: " << faults_.str() << "\nacknowledged " << acknowledged_ << ", unknown " << unknown_
            << ", refused before the log " << not_applied_ << std::endl;

  // Everything back, then one more write so that every node has applied all of it.
  cluster_->heal_all();
  // A node whose restart failed during the run is still down here.
  for (const auto& n : cluster_->names()) {
    if (!cluster_->running(n)) {
      ASSERT_TRUE(cluster_->start(n));
    }
  }
  const auto l = cluster_->leader();
  ASSERT_TRUE(l);
  // Retried until it is applied, so it may be written more than once. Its key is none of the
  // checked ones, so neither the histories nor the count of puts below changes.
  ASSERT_TRUE(kyr::test::eventually([&] {
    return cluster_->client(*l).call({KyrCommand::KvPut{"app", "done", {1}, 0}}).applied();
  }));
  ASSERT_TRUE(cluster_->converged()) << cluster_->describe_views();
  EXPECT_GT(acknowledged_.load(), 0);
  // The databases are opened directly from here on, so the nodes are first stopped, and each must
  // exit cleanly.
  for (const auto& n : cluster_->names()) EXPECT_EQ(cluster_->stop(n), 0) << n;

  // The same values on every node; the final value closes each key's history.
  const std::int64_t end = now_ns();
  security::ValueKey key;
  key.fill(rn::kValueKeyFill);
  std::map<std::string, std::vector<std::string>> finals;
  for (const auto& n : cluster_->names()) {
    auto db = run(mesh::SqliteStorage::open_mesh_db_wal(runtime_.blocking_pool(), cluster_->db(n), key));
    ASSERT_TRUE(db) << db.error().to_string();
    for (const auto& k : keys_) {
      auto v = run((*db)->kv_get("app", k));
      ASSERT_TRUE(v) << v.error().to_string();
      // An absent key gets a text of its own, so nodes that agree on its absence compare equal; it
      // becomes -1 for the checker below.
      finals[k].push_back(*v ? std::string((*v)->begin(), (*v)->end()) : std::string("(absent)"));
    }
  }
  for (const auto& k : keys_) {
    const auto& seen = finals[k];
    ASSERT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const auto& s) { return s == seen[0]; })) << k;
    RegisterOp read;
    read.kind = RegisterOp::Kind::Read;
    read.value = seen[0] == "(absent)" ? -1 : std::stoi(seen[0]);
    read.call = end;
    read.ret = end + 1;
    auto& h = histories_.at(k)->ops;
    h.push_back(read);
    const auto r = kyr::test::check_register(h);
    EXPECT_FALSE(r.gave_up) << k << ": search passed its budget after " << r.steps << " steps, " << h.size() << " operations";
    // Passes when the search gave up, so that case is reported once, by the line above.
    EXPECT_TRUE(r.linearizable || r.gave_up) << k << ": not linearizable (" << h.size() << " operations), seed " << seed;
  }

  // Every acknowledged write is in every node's audit trail (unknown ones may be too).
  const auto n0 = cluster_->names().front();
  // Only the first node's rows are counted; the comparison of whole trails at the end extends the
  // result to the others.
  const auto count = [&](const char* sql) { return std::stoi(query_at(cluster_->db(n0), sql).at(0)); };
  // At least, not exactly: 40 acknowledged puts and 3 unknown ones that took effect leave 43 rows.
  EXPECT_GE(count("SELECT count(*) FROM audit_entries WHERE operation = 'kv.put' AND target_id IN ('app:x','app:y','app:z')"),
            acked_puts_);
  EXPECT_GE(count("SELECT count(*) FROM audit_entries WHERE operation = 'kv.cas' AND details_json = 'swapped=true'"),
            acked_swaps_);
  // In SQL, joining text with NULL gives NULL, so without ifnull a row lacking details would lose
  // its index, term and operation as well.
  const auto audit = "SELECT raft_index || ' ' || raft_term || ' ' || operation || ' ' || ifnull(details_json,'-') FROM "
                     "audit_entries ORDER BY raft_index";
  const auto first = query_at(cluster_->db(n0), audit);
  for (const auto& n : cluster_->names()) EXPECT_EQ(query_at(cluster_->db(n), audit), first) << n;
}

}  // namespace
}  // namespace kyr::core::testing
