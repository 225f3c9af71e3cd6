// Metrics, node groups, the health monitor, the reporting loop, the coordinator and the
// re-placement of a dead node's modules, each on an injected clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/async/bounded_channel.hpp"
#include "core/async/clock.hpp"
#include "core/log/log_capture.hpp"
#include "core/mesh/cluster/cluster_manager.hpp"
#include "core/mesh/storage/sqlite_storage.hpp"
#include "core/mesh_routing/failover_coordinator.hpp"
#include "core/mesh_routing/mesh_metrics.hpp"
#include "core/mesh_routing/module_replacement.hpp"
#include "core/mesh_routing/node_group_router.hpp"
#include "core/mesh_routing/node_health_monitor.hpp"
#include "core/types/module_metadata_json.hpp"
#include "support/eventually.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::mesh_routing {
namespace {

using namespace std::chrono_literals;

// A node with no parts behind it, enough to be an entry in the cluster table. The nodes made here
// share one address and port and are told apart by id alone.
std::shared_ptr<mesh::MeshNode> node(const std::string& id) {
  mesh::MeshNodeConfig config;
  config.node_id = id;
  config.listen_addr = {boost::asio::ip::make_address("127.0.0.1"), 7000};
  return mesh::MeshNode::create(std::move(config), mesh::MeshNodeParts{});
}

// The cluster size follows the number of ids, so the configuration and the table agree. Nodes are
// stored under their ids, which is how state_of finds them later.
std::shared_ptr<mesh::ClusterManager> manager_of(const std::vector<std::string>& ids) {
  auto config = mesh::MeshConfig::make("/d", 7000);
  config.cluster_size = static_cast<std::uint32_t>(ids.size());
  auto manager = std::make_shared<mesh::ClusterManager>(config);
  for (const auto& id : ids) manager->store_node(node(id));
  return manager;
}

// Reads the cluster's table, which is separate from the monitor's own records; tests check both
// because a declaration has to reach both. An unknown id throws and so fails the test.
std::uint32_t state_of(const mesh::ClusterManager& manager, const std::string& id) {
  return manager.nodes_snapshot().at(id).state;
}

// Takes what is queued without waiting and leaves the channel empty. Two calls in a row therefore
// show separate batches, and an empty result means nothing was reported since the previous call.
// It also frees room in the channels of capacity 1.
std::vector<std::string> drain(const FailureReceiver& rx) {
  std::vector<std::string> out;
  while (auto got = rx.try_recv()) out.push_back(*got);
  return out;
}

// ---- metrics ----

TEST(MeshMetrics, CountsFailoversOncePerNodeAndAveragesWithoutDividingByZero) {
  MeshMetrics metrics;
  const auto fresh = metrics.snapshot();
  EXPECT_EQ(fresh.routing, RoutingMetricsSnapshot{});
  EXPECT_EQ(fresh.failover, FailoverMetricsSnapshot{});
  EXPECT_EQ(fresh.raft, RaftMetricsSnapshot{});
  EXPECT_FALSE(fresh.raft.is_leader);
  EXPECT_EQ(fresh.node, NodeMetricsSnapshot{});
  const auto json = fresh.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // A vector is compared, not a set, so the order of the keys in the JSON is checked as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"routing", "failover", "registry", "raft", "node", "timestamp"}));
  EXPECT_EQ(json["raft"]["is_leader"], false);

  // Times count for both outcomes: (100 + 300) / 2 = 200. The node count goes by distinct id and
  // stays at 1, and the 5 modules of the failed attempt are left out of the 2 rescheduled.
  metrics.record_failover("node-1", 100, 2, true);
  metrics.record_failover("node-1", 300, 5, false);  // same node, failed: no modules counted
  const auto f = metrics.snapshot().failover;
  EXPECT_EQ(f.total_failovers, 2u);
  EXPECT_EQ(f.successful_failovers, 1u);
  EXPECT_EQ(f.failed_failovers, 1u);
  EXPECT_EQ(f.avg_failover_time_ms, 200u);
  EXPECT_EQ(f.last_failover_time_ms, 300u);
  EXPECT_EQ(f.failed_nodes_count, 1u);
  EXPECT_EQ(f.modules_rescheduled, 2u);

  // The first flag picks which average a latency goes into. The two calls with true give 41 / 2,
  // cut to 20 us. Of the two with false, just the successful one counts: taking in the 5000 us of
  // the failed one would make 2550, not 100.
  metrics.record_route(true, true, 10us);
  metrics.record_route(true, true, 31us);
  metrics.record_route(false, true, 100us);
  metrics.record_route(false, false, 5000us);
  const auto r = metrics.snapshot().routing;
  EXPECT_EQ(r, (RoutingMetricsSnapshot{4, 2, 1, 1, 20, 100}));

  // Raft figures are read when the snapshot is taken.
  std::atomic<std::uint64_t> term{3};
  // The source is kept and called again for later snapshots, and it refers to term, so term has to
  // live until the last snapshot is taken. The latency sum of 9 comes without a sample count,
  // which is the case where an average would divide by zero.
  metrics.set_raft_source([&] {
    return RaftFigures{.current_term = term.load(), .is_leader = true, .commit_latency_sum_ms = 9};
  });
  EXPECT_EQ(metrics.snapshot().raft.current_term, 3u);
  EXPECT_EQ(metrics.snapshot().raft.avg_commit_latency_ms, 0u);  // no samples
  term = 4;
  EXPECT_EQ(metrics.snapshot().raft.current_term, 4u);
  EXPECT_TRUE(metrics.snapshot().raft.is_leader);
}

// ---- node groups ----

TEST(NodeGroupRouter, RefusesZeroGroupsAndAnswersOnlyFilledGroups) {
  auto refused = NodeGroupRouter::create(NodeGroupConfig{.group_count = 0}, "coordinator");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Shard count must be positive");

  auto created = NodeGroupRouter::create(NodeGroupConfig{.group_count = 3}, "coordinator");
  ASSERT_TRUE(created);
  auto router = *created;
  EXPECT_EQ(router->ring().shard_count(), 3u);
  // Runs one past the last group, 2, to show that an unfilled group and a group that does not
  // exist both answer with an empty list and not with an error.
  for (std::uint64_t g = 0; g < 4; ++g) EXPECT_TRUE(router->group_members(g).empty()) << g;
  EXPECT_FALSE(router->initialized());

  // Nodes are dealt out by position modulo the group count: n0 to 0, n1 to 1, n2 to 2, and n3 to 0
  // again.
  ASSERT_TRUE(router->assign({"n0", "n1", "n2", "n3"}));
  EXPECT_TRUE(router->initialized());
  EXPECT_EQ(router->group_members(0), (std::vector<std::string>{"n0", "n3"}));
  EXPECT_EQ(router->group_members(2), std::vector<std::string>{"n2"});
  EXPECT_TRUE(router->group_members(3).empty());  // at group_count
  EXPECT_EQ(router->groups_of("n3"), (std::set<std::uint64_t>{0}));

  // Creation accepts a replication factor of 0; the refusal comes from assign. The router must
  // stay uninitialized after it, so that a caller cannot take the failed assignment for a finished
  // one.
  auto no_replicas = *NodeGroupRouter::create(NodeGroupConfig{.group_count = 2, .replication_factor = 0}, "c");
  auto assigned = no_replicas->assign({"n0"});
  ASSERT_FALSE(assigned);
  EXPECT_EQ(assigned.error().to_string(), "Invalid group configuration: Replication factor must be at least 1");
  EXPECT_FALSE(no_replicas->initialized());
}

// ---- health monitor ----

class MonitorTest : public ::testing::Test {
 protected:
  // Builds a monitor over a fresh cluster table. The table is filled before tracking starts,
  // because tracking takes its nodes from there, and their silence is counted from the clock's
  // time at this point. The channel's sender is kept as well, so that a test can run
  // report_failed_nodes against the same channel and ledger as the monitor.
  void make(std::vector<std::string> ids, NodeHealthHooks hooks = {}, std::size_t capacity = 8,
            HealthMonitorConfig config = {.check_interval = 100ms, .failure_timeout = 1000ms, .failure_threshold = 3}) {
    manager_ = manager_of(ids);
    auto [tx, rx] = bounded_channel<std::string>(capacity);
    rx_.emplace(rx);
    tx_.emplace(tx);
    monitor_ = std::make_shared<NodeHealthMonitor>(config, manager_, tx, ledger_, clock_, std::move(hooks));
    monitor_->track_cluster_nodes();
  }
  // Runs one check to its end on the calling thread, including the ping and recovery hooks it
  // starts, so a test can look at the results straight afterwards. An io_context that has run out
  // of work stays stopped, and without the restart the second and later sweeps would do nothing.
  void sweep() {
    monitor_->sweep(io_.get_executor());
    io_.restart();
    io_.run();
  }
  MonitoredNode record(const std::string& id) const { return monitor_->records().at(id); }

  boost::asio::io_context io_;
  // Time stands still until a test advances it, which is what allows checks at exactly the timeout
  // and one nanosecond past it.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Holds the claims on reported nodes. The monitor and the reporting loop must share one ledger,
  // or each would report the same failure.
  std::shared_ptr<FailoverLedger> ledger_ = std::make_shared<FailoverLedger>();
  std::shared_ptr<mesh::ClusterManager> manager_;
  std::optional<FailureReceiver> rx_;
  std::optional<FailureSender> tx_;
  std::shared_ptr<NodeHealthMonitor> monitor_;
};

// Follows one node through failure, recovery and a second failure, while b is kept fresh as the
// control. The timeout is 1000 ms and the threshold three missed checks, so silence alone does not
// declare a node: three sweeps have to find it overdue.
TEST_F(MonitorTest, DeclaresOnceAtTheThresholdRecoversAndDeclaresAgain) {
  std::vector<std::string> recovered;
  NodeHealthHooks hooks;
  hooks.recovered = [&](std::string id) -> boost::asio::awaitable<void> {
    recovered.push_back(id);
    co_return;
  };
  make({"a", "b"}, std::move(hooks));
  // Has to exist before the sweeps, since the lines looked up below are logged during them.
  log::ScopedLogCapture capture;

  clock_->advance(1000ms);
  monitor_->note_seen("b");
  sweep();  // exactly the timeout: not missed
  EXPECT_EQ(record("a").failure_count, 0u);
  clock_->advance(1ns);
  sweep();
  EXPECT_EQ(record("a").failure_count, 1u);
  EXPECT_EQ(record("b").failure_count, 0u);
  sweep();
  EXPECT_TRUE(drain(*rx_).empty());
  // Brings the total to 1200 ms exactly: 1000 ms, then 1 ns, then 200 ms less that 1 ns. The
  // detection figures below therefore come out as whole numbers. Node b was seen at 1000 ms and is
  // just 200 ms old.
  clock_->advance(200ms - 1ns);
  sweep();  // the third missed check, 1200 ms unseen
  EXPECT_EQ(record("a").state, mesh::kNodeFailed);
  EXPECT_TRUE(record("a").failover_triggered);
  EXPECT_EQ(state_of(*manager_, "a"), mesh::kNodeFailed);
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"a"});
  EXPECT_TRUE(capture.sink().find("Node a detected as FAILED after 3 consecutive failures"));
  const auto stats = monitor_->stats();
  EXPECT_EQ(stats.failures_detected, 1u);
  EXPECT_EQ(stats.min_detection_ms, 1200u);
  EXPECT_EQ(stats.max_detection_ms, 1200u);
  EXPECT_EQ(stats.avg_detection_ms, 1200u);
  // Counts sweeps, not nodes: four sweeps over two nodes make 4.
  EXPECT_EQ(stats.checks_performed, 4u);

  // The count goes from 3 to 8, passing the threshold by. A declaration tied to the count alone
  // would be repeated here on each sweep; the triggered flag and the claim in the ledger mark it
  // as done.
  for (int i = 0; i < 5; ++i) sweep();  // stays failed: counts on, nothing more
  EXPECT_EQ(record("a").failure_count, 8u);
  EXPECT_TRUE(drain(*rx_).empty());
  EXPECT_EQ(monitor_->stats().failures_detected, 1u);

  monitor_->note_seen("a");
  sweep();
  EXPECT_TRUE(capture.sink().find("Node a has recovered"));
  EXPECT_EQ(record("a").state, mesh::kNodeActive);
  EXPECT_FALSE(record("a").failover_triggered);
  EXPECT_EQ(state_of(*manager_, "a"), mesh::kNodeActive);
  EXPECT_EQ(recovered, std::vector<std::string>{"a"});  // MarkNodeHealthy goes out
  // The claim must be gone after recovery. If it stayed, the next failure of this node would look
  // already reported and no failover would start.
  EXPECT_FALSE(ledger_->holds("a"));

  // Node a was last seen at 1200 ms and is now 1001 ms silent. The clock does not move between the
  // three sweeps, which shows that the threshold counts checks and not further elapsed time.
  clock_->advance(1001ms);
  monitor_->note_seen("b");
  for (int i = 0; i < 3; ++i) sweep();
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"a"});  // a new failure, a new report
}

// Without leadership the misses are still counted, but neither the record nor the table changes
// and nothing is sent. The count is already 4 when the node becomes leader and 5 at its first
// sweep, so the threshold has to be tested as reached or passed; a test for exactly 3 would miss
// this failure for good.
TEST_F(MonitorTest, OnlyTheLeaderDeclares) {
  std::atomic<bool> leader{false};
  NodeHealthHooks hooks;
  hooks.is_leader = [&] { return leader.load(); };
  make({"a"}, std::move(hooks));
  clock_->advance(1001ms);
  for (int i = 0; i < 4; ++i) sweep();
  EXPECT_EQ(record("a").failure_count, 4u);
  EXPECT_EQ(record("a").state, mesh::kNodeActive);
  EXPECT_EQ(state_of(*manager_, "a"), mesh::kNodeActive);
  EXPECT_TRUE(drain(*rx_).empty());
  leader = true;
  sweep();
  EXPECT_EQ(state_of(*manager_, "a"), mesh::kNodeFailed);
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"a"});
}

TEST_F(MonitorTest, PingsAQuietNodeFromHalfTheTimeout) {
  std::vector<std::string> pinged;
  bool answer = true;
  NodeHealthHooks hooks;
  // The hook reads answer through a reference, so changing the variable further down changes what
  // the same monitor gets from its pings.
  hooks.ping = [&](std::string id) -> boost::asio::awaitable<bool> {
    pinged.push_back(id);
    co_return answer;
  };
  make({"a"}, std::move(hooks));
  clock_->advance(500ms);
  sweep();
  EXPECT_TRUE(pinged.empty());  // exactly half
  clock_->advance(1ms);
  sweep();
  EXPECT_EQ(pinged.size(), 1u);
  EXPECT_EQ(record("a").last_seen, clock_->now());  // the reply counts as seen
  // The first of the three sweeps finds the node 2000 ms old, but its ping is answered and moves
  // last_seen to the present. The other two then see an age of zero, so the misses cannot add up
  // to three.
  clock_->advance(2000ms);
  for (int i = 0; i < 3; ++i) sweep();  // each sweep's ping answers: never missed twice
  EXPECT_EQ(record("a").state, mesh::kNodeActive);

  answer = false;
  // With pings unanswered the age grows to 1001, 2002 and 3003 ms, one miss per sweep, and the
  // third reaches the threshold.
  for (int i = 0; i < 3; ++i) {
    clock_->advance(1001ms);
    sweep();
  }
  EXPECT_EQ(record("a").state, mesh::kNodeFailed);
}

// Records are created from the cluster table alone. A node stored after tracking began is picked
// up by the next sweep, while a sighting of an id the table does not hold leaves no record behind.
TEST_F(MonitorTest, RecordsFollowTheClusterTableAndUnknownNodesAreIgnored) {
  make({"a"});
  monitor_->note_seen("stranger");
  manager_->store_node(node("b"));
  sweep();
  const auto records = monitor_->records();
  EXPECT_EQ(records.size(), 2u);
  EXPECT_TRUE(records.contains("b"));
  EXPECT_FALSE(records.contains("stranger"));
}

// Members of other processes enter the table when this process's node learns of them;
// frames they send keep them alive, and once silent they fail like local nodes. A
// member already in the table keeps its state when it is listed again.
TEST_F(MonitorTest, MembersOfOtherProcessesAreWatchedThroughWhatTheySend) {
  std::vector<std::string> peers;
  NodeHealthHooks hooks;
  // Called by the monitor to bring the table up to date. It reads peers by reference, so filling
  // that vector later is enough to make a new member appear.
  hooks.refresh_members = [&] {
    for (const auto& p : peers) manager_->track_peer(p);
  };
  make({"here"}, std::move(hooks));
  EXPECT_FALSE(monitor_->records().contains("there"));
  peers = {"there"};
  // In the first round the sighting of "there" comes before the node has a record and is ignored;
  // the sweep that follows adds it. From then on its sightings keep the miss count at 0, although
  // more than a timeout passes between rounds.
  for (int i = 0; i < 3; ++i) {
    clock_->advance(1001ms);
    monitor_->note_seen("here");
    monitor_->note_seen("there");
    sweep();
  }
  ASSERT_TRUE(monitor_->records().contains("there"));
  EXPECT_EQ(record("there").failure_count, 0u);
  EXPECT_EQ(state_of(*manager_, "there"), mesh::kNodeActive);

  for (int i = 0; i < 3; ++i) {
    clock_->advance(1001ms);
    monitor_->note_seen("here");
    sweep();
  }
  EXPECT_EQ(state_of(*manager_, "there"), mesh::kNodeFailed);
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"there"});
  // The refresh lists the failed peer once more. If that listing reset its state, a dead member
  // would return to active without having sent anything.
  sweep();
  EXPECT_EQ(state_of(*manager_, "there"), mesh::kNodeFailed) << "listed again, still failed";
  EXPECT_EQ(state_of(*manager_, "here"), mesh::kNodeActive);
}

TEST_F(MonitorTest, DetectionMeanAndAFullChannel) {
  // One missed check is enough here, and the channel holds a single report. Node a is last seen at
  // 0 and b at 100 ms. At 1200 ms a is past the 1150 ms timeout while b, 1100 ms old, is not; at
  // 1400 ms b is 1300 ms old and follows. The mean is (1200 + 1300) / 2 = 1250.
  make({"a", "b"}, {}, 1, {.check_interval = 100ms, .failure_timeout = 1150ms, .failure_threshold = 1});
  log::ScopedLogCapture capture;
  clock_->advance(100ms);
  monitor_->note_seen("b");
  clock_->advance(1100ms);
  sweep();  // a: 1200 ms unseen
  clock_->advance(200ms);
  sweep();  // b: 1300 ms unseen; the channel still holds a
  const auto stats = monitor_->stats();
  EXPECT_EQ(stats.failures_detected, 2u);
  EXPECT_EQ(stats.min_detection_ms, 1200u);
  EXPECT_EQ(stats.max_detection_ms, 1300u);
  EXPECT_EQ(stats.avg_detection_ms, 1250u);
  EXPECT_EQ(stats.queue_full_count, 1u);
  EXPECT_TRUE(capture.sink().find("Failover queue full - system overloaded, dropping notification"));
  // A dropped report does not undo the declaration: b counts as failed and triggered although
  // nobody has been told yet. The monitor will not send it again, so delivery now depends on the
  // reporting loop.
  EXPECT_TRUE(record("b").failover_triggered);
  EXPECT_EQ(record("b").state, mesh::kNodeFailed);
  // Emptying the channel first gives the report for b the one place it needs.
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"a"});
  // The dropped report is not claimed: the reporting loop brings it next.
  report_failed_nodes(*manager_, *tx_, *ledger_);
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"b"});
}

class MonitorLoopTest : public testing::RuntimeFixture {};

// The check loop sweeps once per interval on its clock and ends with the cluster's token.
TEST_F(MonitorLoopTest, SweepsEachIntervalAndStopsWithTheToken) {
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = bounded_channel<std::string>(4);
  auto monitor = std::make_shared<NodeHealthMonitor>(
      HealthMonitorConfig{.check_interval = 100ms, .failure_timeout = 1000ms, .failure_threshold = 3},
      manager_of({"a"}), tx, std::make_shared<FailoverLedger>(), clock);
  CancellationToken token;
  monitor->start(runtime_.executor(), token);
  ASSERT_TRUE(test::eventually([&] { return monitor->stats().checks_performed == 1; }));  // at once
  clock->advance(100ms);
  ASSERT_TRUE(test::eventually([&] { return monitor->stats().checks_performed == 2; }));
  token.cancel();
  // Real time, not the manual clock: the loop gets a chance to see the cancelled token before the
  // clock moves. The second pause, after the clock has jumped ten intervals, gives a loop that
  // wrongly survived time to sweep, so that the count below would show it.
  std::this_thread::sleep_for(50ms);
  clock->advance(1000ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(monitor->stats().checks_performed, 2u);
}

// ---- reporting loop ----

TEST_F(MonitorTest, ReportingLoopReportsEachFailureOnce) {
  // The failures in the first part are set directly in the cluster table, without the monitor, so
  // the notifications come from report_failed_nodes alone. With capacity 1, two failures cannot be
  // reported in one pass.
  make({"a", "b", "c"}, {}, 1);
  log::ScopedLogCapture capture;
  ASSERT_TRUE(manager_->mark_node_failed("a"));
  ASSERT_TRUE(manager_->mark_node_failed("b"));
  report_failed_nodes(*manager_, *tx_, *ledger_);  // a placed, b finds the queue full
  EXPECT_TRUE(capture.sink().find("Failover queue full - system overloaded, dropping notification for node b"));
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"a"});
  // The claim on a still stands and keeps it from being sent twice. Node b was not claimed when
  // its send was refused, which is why this pass can bring it.
  report_failed_nodes(*manager_, *tx_, *ledger_);  // a already reported; b now
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"b"});
  report_failed_nodes(*manager_, *tx_, *ledger_);
  EXPECT_TRUE(drain(*rx_).empty());

  // Leaving the failed state ends the report; a new failure is reported again.
  ASSERT_TRUE(manager_->mark_node_active("a"));
  // This pass has to see a outside the failed state, since that is when its claim is dropped.
  // Nothing is sent for it, and the next failure counts as new.
  report_failed_nodes(*manager_, *tx_, *ledger_);
  EXPECT_TRUE(drain(*rx_).empty());
  ASSERT_TRUE(manager_->mark_node_failed("a"));
  report_failed_nodes(*manager_, *tx_, *ledger_);
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"a"});

  // The monitor's declaration and the loop's report make one notification.
  clock_->advance(1001ms);
  monitor_->note_seen("a");
  monitor_->note_seen("b");
  // Node c is the one left silent. Its declaration puts it in the channel and claims it, so the
  // pass after the sweeps finds the table entry failed but already reported.
  for (int i = 0; i < 3; ++i) sweep();
  report_failed_nodes(*manager_, *tx_, *ledger_);
  EXPECT_EQ(drain(*rx_), std::vector<std::string>{"c"});
}

// ---- coordinator ----

class FakeRegistry final : public FailoverRegistry {
 public:
  // Records a command before deciding whether to refuse it, so the submitted list holds attempts,
  // not successes. The kind is read before the move, as the command must not be inspected
  // afterwards. An empty error string means the command is accepted. Accepting changes nothing
  // else: modules and active stay as the test set them.
  boost::asio::awaitable<ResultOf<void, std::string>> submit(KyrCommand command) override {
    const bool is_mark = std::holds_alternative<commands::MarkNodeFailed>(command.value);
    submitted.push_back(std::move(command));
    if (is_mark && !mark_error.empty()) co_return fail(mark_error);
    if (!is_mark && !replace_error.empty()) co_return fail(replace_error);
    co_return ResultOf<void, std::string>{};
  }
  // Lists a module as long as the node is among its hosts, and passes the replication factor along
  // for the decision whether a replacement is needed at all.
  std::vector<std::pair<ModuleId, std::uint32_t>> modules_placed_on(const std::string& node_id) const override {
    std::vector<std::pair<ModuleId, std::uint32_t>> out;
    for (const auto& [id, factor, nodes] : modules) {
      if (std::ranges::find(nodes, node_id) != nodes.end()) out.emplace_back(id, factor);
    }
    return out;
  }
  std::vector<std::string> placement_nodes(const ModuleId& module_id) const override {
    for (const auto& [id, factor, nodes] : modules) {
      if (id == module_id) return nodes;
    }
    return {};
  }
  std::vector<std::string> active_nodes() const override { return active; }

  // Module, replication factor and the nodes that host it, including the failed one.
  std::vector<std::tuple<ModuleId, std::uint32_t, std::vector<std::string>>> modules;
  std::vector<std::string> active;
  std::string mark_error, replace_error;
  std::vector<KyrCommand> submitted;
};

class CoordinatorTest : public testing::RuntimeFixture {
 protected:
  // Copies the current pointers, so a test that swaps registry_ must do so before calling this.
  // The two empty places are left unset for the path through the registry; tests of the other path
  // fill in their hooks and clear the registry.
  FailoverContext context() {
    return FailoverContext{registry_, {}, {}, metrics_, ledger_, clock_};
  }
  // Waits for the failover to finish and folds its result into one string, which lets a table
  // state success and error text in the same column.
  std::string failover(FailoverContext c, const std::string& node_id) {
    auto done = run(run_failover(c, node_id));
    return done ? std::string("ok") : done.error().to_string();
  }

  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  std::shared_ptr<MeshMetrics> metrics_ = std::make_shared<MeshMetrics>();
  std::shared_ptr<FailoverLedger> ledger_ = std::make_shared<FailoverLedger>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

const ModuleId kM1{"m1", "1.0.0", "i1"};
const ModuleId kM2{"m2", "1.0.0", "i2"};

// Covers the path in which changes are submitted as commands: first the mark for the failed node,
// then at most one replacement per affected module. An expected node of "?" stands for a choice
// the test leaves open.
TEST_F(CoordinatorTest, ReplicatedPathMarksOnceAndAddsOnePlacementPerModule) {
  struct Case {
    const char* name;
    std::vector<std::tuple<ModuleId, std::uint32_t, std::vector<std::string>>> modules;
    std::vector<std::string> active;
    std::string mark_error, replace_error;
    std::string outcome;
    bool marked;
    std::vector<std::pair<ModuleId, std::string>> replaced;  // module, new node
    const char* line;
  };
  // With factor 3 and hosts x, a and b, two survive the loss of x, so one placement is added, and
  // c is the one active node not yet hosting the module. With three survivors the factor is
  // already met. With one survivor two are missing, yet a single replacement is still submitted. A
  // missing candidate is an error, but it shows up after the mark was sent; a refused replacement
  // is merely logged.
  const std::vector<Case> cases = {
      {"no module", {}, {"x", "a", "b"}, "", "", "ok", true, {}, "No modules affected by node x failure"},
      {"no candidate", {{kM1, 1, {"x"}}}, {"x"}, "", "", "Configuration error: Configuration error: No healthy nodes available for module re-placement", true, {}, "No healthy nodes available for re-placement!"},
      {"factor 3, two survivors: one more", {{kM1, 3, {"x", "a", "b"}}}, {"x", "a", "b", "c"}, "", "", "ok", true, {{kM1, "c"}}, "Module m1@1.0.0/i1 re-placed: x -> c"},
      {"factor 3, three survivors: skipped", {{kM1, 3, {"x", "a", "b", "c"}}}, {"x", "a", "b", "c", "d"}, "", "", "ok", true, {}, "Module m1@1.0.0/i1 already has 3 placements (replication_factor=3), skipping"},
      {"factor 3, one survivor: still one", {{kM1, 3, {"x", "a"}}}, {"x", "a", "b", "c"}, "", "", "ok", true, {{kM1, "?"}}, "Found 1 modules affected by node x failure"},
      {"all candidates host it", {{kM1, 3, {"x", "a"}}}, {"x", "a"}, "", "", "ok", true, {}, "No available nodes for re-placing module m1@1.0.0/i1 (all healthy nodes already have placement)"},
      {"not active any more: no second mark", {{kM1, 1, {"x"}}}, {"a"}, "", "", "ok", false, {{kM1, "a"}}, "Module m1@1.0.0/i1 re-placed: x -> a"},
      {"mark refused", {{kM1, 1, {"x"}}}, {"x", "a"}, "not leader", "", "Configuration error: Configuration error: not leader", true, {}, "Failed to submit MarkNodeFailed command"},
      {"replace refused: logged, next module", {{kM1, 1, {"x"}}, {kM2, 1, {"x"}}}, {"x", "a"}, "", "busy", "ok", true, {{kM1, "a"}, {kM2, "a"}}, "Failed to submit ReplaceModulePlacement command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_ = std::make_shared<FakeRegistry>();
    registry_->modules = c.modules;
    registry_->active = c.active;
    registry_->mark_error = c.mark_error;
    registry_->replace_error = c.replace_error;
    log::ScopedLogCapture capture;
    EXPECT_EQ(failover(context(), "x"), c.outcome);
    EXPECT_TRUE(capture.sink().find(c.line)) << c.line;
    auto submitted = registry_->submitted;
    // Index of the first replacement: 1 when a mark leads the list, 0 when the node was no longer
    // active and no mark is expected.
    std::size_t next = 0;
    if (c.marked) {
      ASSERT_FALSE(submitted.empty());
      const auto* mark = std::get_if<commands::MarkNodeFailed>(&submitted[0].value);
      ASSERT_TRUE(mark);
      EXPECT_EQ(mark->node_id, "x");
      EXPECT_EQ(mark->reason, "Health check failure detected");
      next = 1;
    }
    ASSERT_EQ(submitted.size() - next, c.replaced.size());
    // The command carries the active nodes without the failed one, in their original order. Nodes
    // that already host the module stay in this list, even though they are not picked as the new
    // host.
    std::vector<std::string> candidates;
    for (const auto& n : c.active) {
      if (n != "x") candidates.push_back(n);
    }
    for (std::size_t i = 0; i < c.replaced.size(); ++i) {
      const auto* replace = std::get_if<commands::ReplaceModulePlacement>(&submitted[next + i].value);
      ASSERT_TRUE(replace);
      EXPECT_EQ(replace->module_id, c.replaced[i].first);
      EXPECT_EQ(replace->failed_node_id, "x");
      if (c.replaced[i].second != "?") {
        EXPECT_EQ(replace->new_node_id, c.replaced[i].second);
      } else {
        EXPECT_NE(replace->new_node_id, "a");  // a already hosts it
      }
      EXPECT_EQ(replace->available_nodes, candidates);
    }
  }
}

TEST_F(CoordinatorTest, TimesEachFailoverAndWarnsFromElevenSeconds) {
  struct Case {
    std::chrono::milliseconds takes;
    bool ok;
    bool warned;
  };
  const Case cases[] = {{10900ms, true, false}, {11000ms, true, true}, {11000ms, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.takes.count());
    auto ctx = context();
    // Without a registry the failover goes through the reschedule hook, which lets the test decide
    // how long it takes and how it ends.
    ctx.registry = nullptr;
    ctx.reschedule = [&](std::string) -> boost::asio::awaitable<mesh::MeshResult<void>> {
      // The clock moves only in here, so the measured duration equals the row's value exactly and
      // no real time is spent.
      clock_->advance(c.takes);
      if (!c.ok) co_return std::unexpected(mesh::MeshError::configuration("No healthy nodes available for rescheduling"));
      co_return mesh::MeshResult<void>{};
    };
    ctx.instances_on = [](const std::string&) { return std::size_t{0}; };
    // A fresh set of counters for the row. The context was made earlier and still points to the
    // old one, so it has to be given the new pointer too.
    metrics_ = std::make_shared<MeshMetrics>();
    ctx.metrics = metrics_;
    // Puts the node in the state it has after being reported. Without a claim the check at the end
    // could not tell a release from a claim that was never made.
    ASSERT_TRUE(ledger_->claim("x"));
    log::ScopedLogCapture capture;
    (void)failover(ctx, "x");
    EXPECT_EQ(capture.sink().count("Failover took longer than target (10s): 11.00s"), c.warned ? 1u : 0u);
    const auto f = metrics_->snapshot().failover;
    EXPECT_EQ(f.last_failover_time_ms, static_cast<std::uint64_t>(c.takes.count()));
    EXPECT_EQ(f.successful_failovers, c.ok ? 1u : 0u);
    if (!c.ok) {
      EXPECT_TRUE(capture.sink().find(
          "Failover failed for node x: Configuration error: No healthy nodes available for rescheduling"));
    }
    // A failover that did not succeed leaves the node to be reported again.
    EXPECT_EQ(ledger_->holds("x"), c.ok);
    // A successful row keeps its claim, and the claim at the start of the next row would then
    // fail.
    ledger_->release("x");
  }
}

TEST_F(CoordinatorTest, LoopTakesIdsInOrderUntilCancelled) {
  auto [tx, rx] = bounded_channel<std::string>(4);
  std::vector<std::string> seen;
  auto ctx = context();
  ctx.registry = nullptr;
  ctx.reschedule = [&](std::string id) -> boost::asio::awaitable<mesh::MeshResult<void>> {
    seen.push_back(id);
    co_return mesh::MeshResult<void>{};
  };
  // Both ids are queued before the coordinator starts, so the order it handles them in depends on
  // the channel alone.
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.try_send("b"));
  CancellationToken token;
  auto loop = boost::asio::co_spawn(runtime_.executor(), run_failover_coordinator(token, rx, ctx),
                                    boost::asio::use_future);
  while (metrics_->snapshot().failover.total_failovers < 2) std::this_thread::sleep_for(1ms);
  token.cancel();
  // Waits until the coordinator has returned. After this nothing writes to seen any more, and the
  // hook's reference to it is no longer used.
  loop.get();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // Both earlier ids were taken out, so there is room for this one; the refusal comes from the
  // channel being closed, which tells a sender that no coordinator is left.
  auto after = tx.try_send("c");  // the coordinator's end is gone
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, SendError<std::string>::Kind::Closed);
}

// ---- re-placement ----

class ReplacementTest : public testing::RuntimeFixture {
 protected:
  // The base class comes first because opening the storage needs its runtime. Node x is marked
  // failed from the start, which leaves a, b and c as the active nodes a replacement can use.
  void SetUp() override {
    RuntimeFixture::SetUp();
    auto opened = run(mesh::SqliteStorage::open_in_memory(runtime_.blocking_pool()));
    ASSERT_TRUE(opened);
    storage_ = *opened;
    manager_ = manager_of({"a", "b", "c", "x"});
    ASSERT_TRUE(manager_->mark_node_failed("x"));
  }

  void store_metadata(const ModuleId& id, RuntimeType type = RuntimeType::Wasm) {
    ModuleMetadata metadata;
    metadata.name = id.name;
    metadata.version = id.version;
    metadata.runtime_type = type;
    metadata.wasm_path = "/modules/m.wasm";
    const auto json = serialize_module_metadata(metadata);
    ASSERT_TRUE(json);
    const auto text = json->dump();
    ASSERT_TRUE(run(storage_->kv_put("__system__", "module:" + id.to_string(),
                                     std::vector<std::uint8_t>(text.begin(), text.end()), 1)));
  }

  static ModuleInstance instance(const ModuleId& id, std::string node, InstanceState state = InstanceState::Running) {
    return ModuleInstance{id, std::move(node), id.version, nlohmann::ordered_json::object(), state};
  }

  ReplacementParts parts() {
    ReplacementParts p;
    p.cluster_manager = manager_;
    p.table = table_;
    p.storage = storage_;
    // Stands in for starting a module. Attempts are recorded before the outcome is chosen, so
    // failed ones count in deployed_ as well. Its lock probe can only lower lock_free_, never
    // raise it again, and one check at the end of a test therefore covers all the deployments
    // before it.
    p.deploy = [this](const ModuleId& id, const std::string& node,
                      const ModuleMetadata&) -> boost::asio::awaitable<ResultOf<void, std::string>> {
      // The table's lock is not held while an instance starts.
      const bool free = table_->mutex.try_lock();
      if (free) table_->mutex.unlock();
      lock_free_ = lock_free_ && free;
      deployed_.emplace_back(id, node);
      if (fail_deploys_) co_return fail(std::string("Failed to load module: boom"));
      co_return ResultOf<void, std::string>{};
    };
    p.monitor = nullptr;
    p.clock = clock_;
    return p;
  }

  // Takes the table's lock itself, so it is called after a test's own lock scope has closed.
  std::vector<std::string> nodes_of(const ModuleId& id) {
    std::vector<std::string> out;
    const std::lock_guard lock(table_->mutex);
    for (const auto& i : table_->modules.at(id)) out.push_back(i.node_id);
    return out;
  }

  // Gives "(none)" when there is no record or the read fails, which differs from "[]", a stored
  // record that names no node.
  std::string placement_record(const ModuleId& id) {
    auto read = run(storage_->kv_get("__system__", "placement:" + id.to_string()));
    if (!read || !*read) return "(none)";
    return std::string((*read)->begin(), (*read)->end());
  }

  std::shared_ptr<mesh::SqliteStorage> storage_;
  std::shared_ptr<mesh::ClusterManager> manager_;
  std::shared_ptr<ModuleTable> table_ = std::make_shared<ModuleTable>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::vector<std::pair<ModuleId, std::string>> deployed_;
  bool fail_deploys_ = false;
  bool lock_free_ = true;
};

// The number wanted is taken from the instances before the failure, and running survivors count
// towards it. New instances go first to active nodes without one. With x, x and a, three are
// wanted and a is left, so b and c each get one. When a, b and c all host the module already, the
// whole pool is used again from its start, and a gets a second.
TEST_F(ReplacementTest, PlacesTheMissingInstancesOnCandidatesRoundRobin) {
  struct Case {
    const char* name;
    std::vector<ModuleInstance> before;
    std::vector<std::string> after;
    std::vector<std::string> deployed_on;
  };
  const ModuleId m = kM1;
  const std::vector<Case> cases = {
      {"one survivor, need 2", {instance(m, "x"), instance(m, "a")}, {"a", "b"}, {"b"}},
      {"need 3, one survivor", {instance(m, "x"), instance(m, "x"), instance(m, "a")}, {"a", "b", "c"}, {"b", "c"}},
      {"failed on the dead node: not needed", {instance(m, "x", InstanceState::Failed), instance(m, "a")}, {"a"}, {}},
      {"stopped survivors are dropped", {instance(m, "x"), instance(m, "a"), instance(m, "b", InstanceState::Stopped)}, {"a", "b"}, {"b"}},
      {"every node hosts it: whole pool", {instance(m, "x"), instance(m, "a"), instance(m, "b"), instance(m, "c")}, {"a", "b", "c", "a"}, {"a"}},
      // Made from the dead node's own instance: a module that ran there alone is not lost.
      {"only instance on the dead node", {instance(m, "x")}, {"a"}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_metadata(m);
    {
      // The lock is held just for filling the table. It has to be free again before the
      // re-placement starts, which works on the same table and whose deployments probe the lock.
      const std::lock_guard lock(table_->mutex);
      table_->modules.clear();
      table_->modules[m] = c.before;
      table_->modules[kM2] = {instance(kM2, "c")};  // not on the dead node: untouched
    }
    deployed_.clear();
    ASSERT_TRUE(run(reschedule_modules_from_dead_node(parts(), "x")));
    EXPECT_EQ(nodes_of(m), c.after);
    std::vector<std::string> on;
    for (const auto& [id, n] : deployed_) on.push_back(n);
    EXPECT_EQ(on, c.deployed_on);
    EXPECT_EQ(nodes_of(kM2), std::vector<std::string>{"c"});
    // The stored placement has to match the table after the change. It is a JSON array of node ids
    // in table order, with a repeated id where a node hosts two instances.
    EXPECT_EQ(placement_record(m), nlohmann::json(c.after).dump());
  }
  EXPECT_TRUE(lock_free_);
}

TEST_F(ReplacementTest, NoMetadataOrNoActiveNodeStartsNothing) {
  log::ScopedLogCapture capture;
  {
    const std::lock_guard lock(table_->mutex);
    table_->modules[kM1] = {instance(kM1, "x")};
    table_->modules[kM2] = {instance(kM2, "x"), instance(kM2, "a")};  // no metadata stored
  }
  // Missing metadata is not a failure of the whole run: it succeeds, logs the skipped module and
  // goes on to the next. The dead node's instance is removed all the same, so m1 ends with an
  // empty list.
  ASSERT_TRUE(run(reschedule_modules_from_dead_node(parts(), "x")));
  EXPECT_TRUE(capture.sink().find("No original metadata found for m1@1.0.0/i1, not deploying it on node a"));
  EXPECT_TRUE(nodes_of(kM1).empty());
  EXPECT_EQ(placement_record(kM1), "[]");
  // Without stored metadata nothing is guessed and nothing is deployed.
  EXPECT_TRUE(deployed_.empty());
  EXPECT_EQ(nodes_of(kM2), std::vector<std::string>{"a"});
  EXPECT_TRUE(capture.sink().find("No original metadata found for m2@1.0.0/i2, not deploying it on node b"));

  // With x already failed, this leaves no active node at all. That does fail the run, unlike a
  // single module that cannot be placed.
  for (const auto& id : {"a", "b", "c"}) ASSERT_TRUE(manager_->mark_node_failed(id));
  auto none = run(reschedule_modules_from_dead_node(parts(), "x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Configuration error: No healthy nodes available for rescheduling");
}

// Attempts take place at 0, 1 and 3 seconds on the manual clock: the first failure waits 1 s, the
// second 2 s, and the third ends it without another wait. Two runtime types go through the same
// steps, to show that neither has a special way around a failed deployment.
TEST_F(ReplacementTest, AFailedDeployIsRetriedAfterOneThenTwoSecondsAndThenGivenUp) {
  for (const auto type : {RuntimeType::Native, RuntimeType::Process}) {
    SCOPED_TRACE(std::string(runtime_type_name(type)));
    store_metadata(kM1, type);
    {
      const std::lock_guard lock(table_->mutex);
      table_->modules.clear();
      table_->modules[kM1] = {instance(kM1, "x"), instance(kM1, "a")};
    }
    deployed_.clear();
    fail_deploys_ = true;
    log::ScopedLogCapture capture;
    // Started in the background, since it waits on the manual clock and this thread is the one
    // that advances it. Running it to the end here would block for ever.
    auto done = boost::asio::co_spawn(runtime_.executor(), reschedule_modules_from_dead_node(parts(), "x"),
                                      boost::asio::use_future);
    const auto start = clock_->now();
    // The line is logged before the wait begins, so once it appears the first attempt is over and
    // the count below cannot change until the clock moves.
    ASSERT_TRUE(test::eventually([&] { return capture.sink().find("Retry 1 for module m1@1.0.0/i1 after 1s backoff").has_value(); }));
    EXPECT_EQ(deployed_.size(), 1u);  // no mock deployment stands in for the failure
    clock_->advance(999ms);
    clock_->advance(1ms);
    ASSERT_TRUE(test::eventually([&] { return capture.sink().find("Retry 2 for module m1@1.0.0/i1 after 2s backoff").has_value(); }));
    EXPECT_EQ(deployed_.size(), 2u);
    clock_->advance(2000ms);
    // Giving up on a module still counts as a completed run; the failure shows in the log and in
    // the table, where just the survivor on a remains.
    ASSERT_TRUE(done.get());
    EXPECT_EQ(deployed_.size(), 3u);
    EXPECT_EQ(clock_->now() - start, 3000ms);
    EXPECT_TRUE(capture.sink().find("Failed to reschedule module m1@1.0.0/i1 after 3 retries"));
    EXPECT_EQ(nodes_of(kM1), std::vector<std::string>{"a"});
  }
  EXPECT_TRUE(lock_free_);
}

TEST_F(ReplacementTest, PrefersTheDeadNodesGroupAndFallsBackToAllNodes) {
  store_metadata(kM1);
  auto groups = *NodeGroupRouter::create(NodeGroupConfig{.group_count = 2}, "coordinator");
  // Four nodes over two groups alternate, which puts b alone with x. As long as b is active it is
  // the whole candidate pool for a failure of x.
  ASSERT_TRUE(groups->assign({"a", "b", "c", "x"}));  // group 0: a c, group 1: b x
  auto p = parts();
  p.groups = groups;
  {
    const std::lock_guard lock(table_->mutex);
    table_->modules[kM1] = {instance(kM1, "x"), instance(kM1, "a")};
  }
  ASSERT_TRUE(run(reschedule_modules_from_dead_node(p, "x")));
  EXPECT_EQ(nodes_of(kM1), (std::vector<std::string>{"a", "b"}));  // b shares x's group

  // Now the group of x has no active node, and the search widens to the whole cluster. There a
  // already hosts the module, so c gets it.
  ASSERT_TRUE(manager_->mark_node_failed("b"));
  {
    // The first run replaced x by b in the table, so the starting state has to be set up again
    // before the second.
    const std::lock_guard lock(table_->mutex);
    table_->modules[kM1] = {instance(kM1, "x"), instance(kM1, "a")};
  }
  log::ScopedLogCapture capture;
  ASSERT_TRUE(run(reschedule_modules_from_dead_node(p, "x")));
  EXPECT_TRUE(capture.sink().find("GROUP FALLBACK: No healthy nodes in group 1 - using global pool"));
  EXPECT_EQ(nodes_of(kM1), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace kyr::core::mesh_routing
