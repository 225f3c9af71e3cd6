// Requests from one kyr-host process to a service two others provide, while links and
// processes fail: every link runs through a proxy that delays, holds back or cuts it.
// node-a calls echo.wasm, which only node-b and node-c run. A request is answered, or it
// fails by its deadline; one that reached a node that then died is never run elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/echo_call.hpp"
#include "support/eventually.hpp"
#include "support/kyr_process.hpp"
#include "support/mesh_host_admin.hpp"
#include "support/mesh_host_cluster.hpp"

namespace kyr::host::mesh_routing_faults_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kService = "echo.wasm";

using Call = test::EchoCall;
using test::describe;
using test::occurrences;

// Three hosts with an operator; node-b and node-c deploy the WebAssembly echo at start.
class RoutingFaults : public ::testing::Test, protected test::OperatorMesh {
 protected:
  static constexpr const char* kA = "node-a";
  static constexpr const char* kB = "node-b";
  static constexpr const char* kC = "node-c";

  void SetUp() override {
    form({kA, kB, kC});
    for (const char* id : {kB, kC}) deploy_echo(cluster_->data_dir(id));
    ASSERT_TRUE(cluster_->start_all());
    for (const char* id : {kB, kC}) {
      ASSERT_TRUE(cluster_->host(id).wait_for_output("Successfully bootstrapped 1 module(s)", 60s))
          << id << "\n" << cluster_->host(id).out();
    }
    // Both registrations reach node-a's registry, and node-a gets answers.
    ASSERT_TRUE(test::eventually([&] { return call(kA, "warm-up", 2000ms).answered; }, 60s))
        << describe(call(kA, "warm-up", 2000ms)) << output_of_all();
  }

  static void deploy_echo(const fs::path& data_dir) {
    const auto examples = fs::path(KYR_BINARY_DIR) / "examples";
    fs::create_directories(data_dir / "modules" / "examples");
    fs::copy_file(examples / "echo-wasm.kyrz", data_dir / "modules" / "examples" / "echo-wasm.kyrz");
    std::ofstream(data_dir / "modules.toml") << "version = \"1.0\"\n[[modules]]\nbundle = \"examples/echo-wasm.kyrz\"\n";
  }

  // One request through `node`'s bus, bounded by `timeout`.
  Call call(const std::string& node, const std::string& text, std::chrono::milliseconds timeout) {
    return test::send_echo(home_.path(), cluster_->data_dir(node), kService, text, timeout);
  }

  std::future<Call> call_async(const std::string& node, const std::string& text, std::chrono::milliseconds timeout) {
    return std::async(std::launch::async, [this, node, text, timeout] { return call(node, text, timeout); });
  }

  std::string output_of_all() { return cluster_->outputs(); }

  // The cluster metrics one host reports.
  Json metrics_of(const std::string& node) {
    const auto run = test::run_kyr_process(
        home_.path(), home_.path(), {"--data-dir", cluster_->data_dir(node).native(), "admin", "clusterMetrics", "--json"},
        {"NO_COLOR=1"});
    const auto reply = Json::parse(run.out, nullptr, false);
    if (run.status != 0 || reply.is_discarded() || !reply.contains("metrics")) {
      ADD_FAILURE() << node << ": " << run.err << run.out;
      return Json::object();
    }
    return reply["metrics"];
  }

};

bool is_timeout(const Call& c) { return !c.answered && c.error.find("Timeout") != std::string::npos; }

// A link that is only slow costs time, not answers; the caller's metrics count each
// request it routed, with the time the links added.
// The delay also holds back each node's copy of the registrations: a node must not stop
// the module it just registered as an orphan while its own view catches up.
TEST_F(RoutingFaults, FiftyMillisecondsOnEveryLinkIsNoError) {
  const auto before = metrics_of(kA)["routing"];
  cluster().delay_all(50ms);
  for (int i = 0; i < 6; ++i) {
    const auto c = call(kA, "slow-" + std::to_string(i), 5000ms);
    EXPECT_TRUE(c.answered) << describe(c);
    EXPECT_EQ(c.echoed, "slow-" + std::to_string(i));
  }
  const auto after = metrics_of(kA)["routing"];
  EXPECT_EQ(after.value("remote_requests", 0) - before.value("remote_requests", 0), 6) << after.dump();
  EXPECT_EQ(after.value("failed_requests", 0), before.value("failed_requests", 0)) << after.dump();
  // Each request crossed a delayed link both ways.
  EXPECT_GE(after.value("remote_avg_latency_us", 0), 50000) << after.dump();
}

// A provider that dies is declared failed once, by the leader alone (node-a), and the
// survivor answers what follows.
TEST_F(RoutingFaults, ADeadProviderIsFailedOverOnceAndTheSurvivorAnswers) {
  cluster().kill9(kB);
  EXPECT_TRUE(test::eventually([&] { return call(kA, "after-b", 2000ms).answered; }, 20s));
  const bool declared = test::eventually(
      [&] { return metrics_of(kA)["failover"].value("successful_failovers", 0) >= 1; }, 30s);
  ASSERT_TRUE(declared) << metrics_of(kA).dump() << output_of_all();
  std::this_thread::sleep_for(3s);  // several monitor sweeps and reports later
  const auto failover = metrics_of(kA)["failover"];
  EXPECT_EQ(failover.value("total_failovers", 0), 1) << failover.dump();
  EXPECT_EQ(failover.value("failed_nodes_count", 0), 1) << failover.dump();
  EXPECT_EQ(metrics_of(kC)["failover"].value("total_failovers", 0), 0) << "only the leader declares";
  EXPECT_EQ(occurrences(cluster().host(kA).out(), "Node node-b detected as FAILED"), 1u) << cluster().host(kA).out();
  for (int i = 0; i < 4; ++i) {
    const auto c = call(kA, "survivor-" + std::to_string(i), 2000ms);
    EXPECT_TRUE(c.answered) << describe(c);
  }
}

// A provider whose process hangs holds what it was given until the deadline: each call
// is answered (by node-c, or moved there before it left node-a) or ends as the router's
// Timeout, never as another error. The calls start together, before the leader can
// declare the hung node failed. How many reach node-b is up to a race with node-a's
// health pings, which share the connection: one cut at its limit drops it, and requests
// queued behind it had not left.
TEST_F(RoutingFaults, AHungProviderTimesOutAtTheDeadlineAndTheOtherServes) {
  cluster().pause(kB);
  std::vector<std::future<Call>> pending;
  for (int i = 0; i < 4; ++i) pending.push_back(call_async(kA, "hung-" + std::to_string(i), 2000ms));
  std::size_t timeouts = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto c = pending[i].get();
    if (c.answered) {
      EXPECT_EQ(c.echoed, "hung-" + std::to_string(i));
    } else {
      ++timeouts;
      EXPECT_NE(c.error.find(std::string("Timeout routing to service: ") + kService), std::string::npos)
          << describe(c) << output_of_all();
    }
  }
  std::cout << timeouts << " of " << pending.size() << " calls ended at their deadline\n";
  // The hung node is passed over from here on.
  EXPECT_TRUE(test::eventually([&] { return call(kA, "later", 2000ms).answered; }, 20s)) << output_of_all();
  cluster().resume(kB);
}

// A provider that dies with requests open ends each of them at once, well before its
// deadline, and never as a Timeout. The one node-b held (written, so it may have run)
// fails with the lost connection and is not sent elsewhere; one that had not left node-a
// (behind a handshake node-b never finished) may still go to node-c and be answered.
TEST_F(RoutingFaults, AProviderKilledMidRequestEndsItsRequestsAtOnce) {
  // With node-b hung, the requests that go there stay open; those node-c gets come back
  // at once.
  cluster().pause(kB);
  std::vector<std::future<Call>> pending;
  for (int i = 0; i < 4; ++i) pending.push_back(call_async(kA, "doomed-" + std::to_string(i), 20000ms));
  std::this_thread::sleep_for(4s);
  std::vector<std::future<Call>> in_flight;
  for (auto& p : pending) {
    if (p.wait_for(0s) == std::future_status::ready) {
      const auto c = p.get();
      EXPECT_TRUE(c.answered) << describe(c);
    } else {
      in_flight.push_back(std::move(p));
    }
  }
  // Whether one of them is in node-b's hands now cannot be forced from here: node-a's
  // health pings share the connection, and one cut short drops it.
  cluster().kill9(kB);
  // What node-b's kernel would do for its sockets, had the proxy not been between.
  cluster().cut(kA, kB);
  std::string outcomes;
  for (auto& p : in_flight) {
    // Far inside the 20 s deadline: the loss itself ends the request.
    ASSERT_EQ(p.wait_for(10s), std::future_status::ready) << "the lost connection did not end the request";
    const auto c = p.get();
    outcomes += "\n" + describe(c);
    EXPECT_FALSE(is_timeout(c)) << describe(c);
    if (!c.answered) {
      EXPECT_NE(c.error.find("Remote routing failed: Transport error"), std::string::npos) << describe(c);
    }
  }
  std::cout << "requests open at the kill:" << outcomes << "\n";
  // The survivor serves what comes next.
  EXPECT_TRUE(test::eventually([&] { return call(kA, "after", 2000ms).answered; }, 20s));
}

// node-a cut off from both providers: its requests fail by their deadline while node-b
// and node-c go on together (they elect a leader and serve the system module between
// them); healed, node-a is answered again.
TEST_F(RoutingFaults, APartitionedCallerFailsInTimeAndIsAnsweredAfterTheHeal) {
  cluster().partition({kA}, {kB, kC}, true);
  for (int i = 0; i < 4; ++i) {
    const auto c = call(kA, "cut-" + std::to_string(i), 1500ms);
    EXPECT_FALSE(c.answered) << describe(c);
  }
  // The majority side keeps working.
  for (const char* id : {kB, kC}) {
    const auto c = call(id, std::string("inside-") + id, 2000ms);
    EXPECT_TRUE(c.answered) << id << ": " << describe(c);
  }
  cluster().heal_all();
  const bool healed = test::eventually([&] { return call(kA, "healed", 2000ms).answered; }, 20s);
  EXPECT_TRUE(healed) << describe(call(kA, "healed", 2000ms)) << output_of_all();
}

}  // namespace
}  // namespace kyr::host::mesh_routing_faults_test
