// Three kyr-host processes given each other as seeds form one cluster on loopback over
// mutual TLS (certificates as `kyr mesh` makes them), each link through a proxy: one
// leader, two followers, and the module the leader registers reaches every node's database.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/mesh/registry/rendezvous.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "core/security/blake3.hpp"
#include "support/echo_call.hpp"
#include "support/eventually.hpp"
#include "support/events_module.hpp"
#include "support/kyr_process.hpp"
#include "support/mesh_host_admin.hpp"
#include "support/mesh_host_cluster.hpp"

namespace kyr::host::mesh_hosts_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether one line of `text` holds both `a` and `b`.
bool has_line_with(const std::string& text, const std::string& a, const std::string& b) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + begin, end - begin);
    if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos) return true;
    begin = end + 1;
  }
  return false;
}

TEST(MeshClusterHosts, ThreeHostsFormOneClusterAndShareTheRegistry) {
  test::MeshHostCluster cluster;
  const auto& ids = cluster.ids();
  ASSERT_TRUE(cluster.start_all());
  std::vector<test::HostProcess*> hosts;
  for (const auto& id : ids) hosts.push_back(&cluster.host(id));
  std::size_t leaders = 0, followers = 0;
  for (const auto& host : hosts) {
    const auto out = host->out();
    if (out.find("Bootstrap node elected as leader") != std::string::npos) ++leaders;
    if (out.find("Cluster membership established, node joined as follower") != std::string::npos) ++followers;
    EXPECT_NE(out.find("FailoverCoordinator started, monitoring for node failures"), std::string::npos);
    EXPECT_EQ(out.find("PlaintextPeerConnection"), std::string::npos) << "peers must talk TLS";
  }
  EXPECT_EQ(leaders, 1u);
  EXPECT_EQ(followers, 2u);
  // The lowest id bootstraps and registers the system module.
  EXPECT_NE(hosts[0]->out().find("Registered sys module"), std::string::npos) << hosts[0]->out();

  // Replication reaches the followers' databases (read while they run, WAL allows it)
  // and stays there after an orderly stop.
  const std::string kRows = "SELECT module_id, node_id FROM registry";
  const std::vector<std::string> want{"sys@v0.1.0+local/builtin|node-a"};
  for (const auto& id : ids) {
    EXPECT_TRUE(test::eventually([&] { return cluster.mesh_rows(id, kRows) == want; }, 30s)) << id;
  }
  for (auto* host : hosts) ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(hosts[i]->wait_exit(), 0) << ids[i] << "\n" << hosts[i]->out() << hosts[i]->err();
  }
  for (const auto& id : ids) EXPECT_EQ(cluster.mesh_rows(id, kRows), want) << id;

  // All three started again on their directories form the same cluster once more. The
  // system module is registered once, on whichever node leads now, and every node's
  // registry says so.
  for (const auto& id : ids) cluster.start(id);
  for (const auto& id : ids) ASSERT_TRUE(cluster.wait_ready(id)) << id;
  std::vector<std::string> registering;
  for (const auto& id : ids) {
    if (cluster.host(id).out().find("Registered sys module") != std::string::npos) registering.push_back(id);
  }
  ASSERT_EQ(registering.size(), 1u) << ::testing::PrintToString(registering) << cluster.outputs();
  const std::vector<std::string> now{"sys@v0.1.0+local/builtin|" + registering[0]};
  for (const auto& id : ids) {
    EXPECT_TRUE(test::eventually([&] { return cluster.mesh_rows(id, kRows) == now; }, 30s))
        << id << ": " << ::testing::PrintToString(cluster.mesh_rows(id, kRows));
  }
}

using test::KyrRun;

// The operator client against one host's data directory, with `home` as HOME.
KyrRun kyr(const fs::path& dir, const fs::path& home, std::vector<std::string> args) {
  return test::run_kyr_process(dir, home, std::move(args), {"NO_COLOR=1"});
}

// Asks the system module for the cluster's leader through one host, until it answers or
// `limit` passes; the refusals seen on the way are kept for the failure message.
struct SysAsk {
  bool answered = false;
  KyrRun last;
  std::string refusals;
};
KyrRun ask_sys(const fs::path& home, const fs::path& data_dir, const std::string& service) {
  return kyr(home, home,
             {"--data-dir", data_dir.native(), "admin", "sendMessage", "--service", service, "--timeout", "1000", "--json"});
}
SysAsk ask_sys_until_answered(const fs::path& home, const fs::path& data_dir, std::chrono::seconds limit,
                              const std::string& service = "sys.cluster.leader") {
  SysAsk ask;
  std::set<std::string> refused;
  ask.answered = test::eventually(
      [&] {
        ask.last = ask_sys(home, data_dir, service);
        if (ask.last.status != 0) refused.insert(ask.last.err);
        return ask.last.status == 0;
      },
      limit);
  for (const auto& r : refused) ask.refusals += r;
  return ask;
}

// An operator whose identity each host makes its first Admin; RBAC on.
struct OperatorHome {
  core::TempDir dir = core::TempDir::create("kyr-mesh-operator-").value();
  fs::path path() const { return dir.path(); }
};

test::MeshHostCluster::Options rbac_cluster(const OperatorHome& home) {
  return {.ids = {"node-a", "node-b", "node-c"},
          .args = {},
          .env = {"KYR_ENABLE_RBAC=true", "HOME=" + home.path().native()},
          .ready_limit = std::chrono::seconds(120),
          .environment_settings = true};
}

// The operator's identity, then the three hosts; the lowest id leads and alone runs the
// system module.
void start_with_sys_on_the_leader(const OperatorHome& home, test::MeshHostCluster& cluster) {
  const auto identity = kyr(home.path(), home.path(), {"identity", "init"});
  ASSERT_EQ(identity.status, 0) << identity.err;
  const auto& ids = cluster.ids();
  ASSERT_TRUE(cluster.start_all());
  ASSERT_NE(cluster.host(ids[0]).out().find("Registered sys module"), std::string::npos);
}

// A request on one host for a service only another host provides crosses the mesh: the
// followers reach the system module, which only the leader runs, and get its answer.
TEST(MeshClusterHosts, AFollowerReachesTheLeadersSystemModule) {
  OperatorHome home;
  test::MeshHostCluster cluster(rbac_cluster(home));
  const auto& ids = cluster.ids();
  ASSERT_NO_FATAL_FAILURE(start_with_sys_on_the_leader(home, cluster));
  for (const auto& id : {ids[1], ids[2]}) {
    EXPECT_EQ(cluster.host(id).out().find("Registered sys module"), std::string::npos) << id;
    // The registration reaches this node's registry shortly after the leader made it.
    const auto ask = ask_sys_until_answered(home.path(), cluster.data_dir(id), 60s);
    ASSERT_TRUE(ask.answered) << id << ": " << ask.refusals << cluster.host(ids[0]).out()
                              << cluster.host(ids[1]).out() << cluster.host(ids[2]).out();
    const auto reply = nlohmann::json::parse(ask.last.out, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << ask.last.out;
    EXPECT_EQ(reply.value("success", false), true) << ask.last.out;
    EXPECT_TRUE(reply.contains("data")) << ask.last.out;
  }
}

// A trust policy past its expiry is revoked by the host's own check, through the log:
// the check runs as the host starts, so a restart finds the policy added before it.
TEST(MeshClusterHosts, ATrustPolicyPastItsExpiryIsRevokedByTheStartingHostsCheck) {
  OperatorHome home;
  auto options = rbac_cluster(home);
  options.ids = {"node-a"};
  test::MeshHostCluster cluster(options);
  ASSERT_NO_FATAL_FAILURE(start_with_sys_on_the_leader(home, cluster));
  const auto add = [&](const std::string& fingerprint, std::int64_t expires_at) {
    core::TrustPolicy policy;
    policy.fingerprint = fingerprint;
    policy.name = "key " + fingerprint;
    policy.added_by = "test";
    policy.expires_at = expires_at;
    const auto json = core::serialize_kyr_command(core::KyrCommand{core::KyrCommand::AddTrustPolicy{policy}});
    ASSERT_TRUE(json.has_value());
    const auto run = test::kyr_on(cluster, home.path(), "node-a",
                                  {"admin", "proposeCommand", "--command", json->dump(), "--json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  };
  ASSERT_NO_FATAL_FAILURE(add("SHA256:expired", 1000));
  ASSERT_NO_FATAL_FAILURE(add("SHA256:later", 32'000'000'000));
  const std::string kRows = "SELECT fingerprint, revoked, revoked_by FROM trust_policies ORDER BY fingerprint";
  ASSERT_TRUE(test::eventually([&] { return cluster.mesh_rows("node-a", kRows).size() == 2; }, 30s));
  EXPECT_EQ(cluster.mesh_rows("node-a", kRows)[0], "SHA256:expired|0|");  // NULL reads as empty

  ASSERT_EQ(cluster.stop("node-a"), 0) << cluster.outputs();
  cluster.start("node-a");
  ASSERT_TRUE(cluster.wait_ready("node-a")) << cluster.outputs();
  const std::vector<std::string> want{"SHA256:expired|1|system:expiration-checker", "SHA256:later|0|"};
  EXPECT_TRUE(test::eventually([&] { return cluster.mesh_rows("node-a", kRows) == want; }, 30s))
      << cluster.outputs();
  EXPECT_TRUE(has_line_with(cluster.host("node-a").out(), "Auto-revoked expired policy", "SHA256:expired"))
      << cluster.outputs();
}

// The annotations a node holds, by target, in order.
std::vector<std::string> noted(const test::MeshHostCluster& cluster, const std::string& node) {
  return cluster.mesh_rows(node, "SELECT target_id FROM annotations ORDER BY target_id");
}

// A fourth host started with the three as its seeds asks each of them to let it in; the
// leader admits it, and it gets the cluster's entries. Once the leader removed it, it gets
// no more of them.
TEST(MeshClusterHosts, AFourthHostJoinsThroughTheLeaderAndOnceRemovedGetsNoMoreEntries) {
  OperatorHome home;
  auto options = rbac_cluster(home);
  options.ids = {"node-a", "node-b", "node-c", "node-d"};
  options.late = {"node-d"};
  test::MeshHostCluster cluster(options);
  ASSERT_NO_FATAL_FAILURE(start_with_sys_on_the_leader(home, cluster));
  const std::string leader = "node-a", late = "node-d";
  const std::vector<std::string> first = {"node-a", "node-b", "node-c"};
  const auto on = [&](const std::string& node, std::vector<std::string> args) {
    return test::kyr_on(cluster, home.path(), node, std::move(args));
  };
  const auto annotate = [&](const std::string& target) {
    const auto command = test::annotation_command("module", target, target);
    return on(leader, {"admin", "proposeCommand", "--command", command, "--json"});
  };

  cluster.start(late);
  ASSERT_TRUE(cluster.wait_ready(late)) << cluster.outputs();
  const auto joined = cluster.host(late).out();
  EXPECT_NE(joined.find("Join request sent successfully to " + leader), std::string::npos) << joined;
  EXPECT_NE(joined.find("Cluster membership established, node joined as follower"), std::string::npos) << joined;
  // The leader counts four members now.
  const auto members = on(leader, {"admin", "clusterInfo", "--json"});
  const auto info = nlohmann::json::parse(members.out, nullptr, false);
  ASSERT_FALSE(info.is_discarded()) << members.out << members.err;
  EXPECT_EQ(info.value("nodes", nlohmann::json::array()).size(), 4u) << members.out;

  const auto before = annotate("before-removal");
  ASSERT_EQ(before.status, 0) << before.err << before.out;
  for (const auto& id : cluster.ids()) {
    EXPECT_TRUE(test::eventually([&] { return noted(cluster, id) == std::vector<std::string>{"before-removal"}; }, 30s))
        << id;
  }

  const auto removed = on(leader, {"admin", "removeNode", "--node_id", late, "--json"});
  ASSERT_EQ(removed.status, 0) << removed.err << removed.out;
  const auto after = annotate("write-after-removal");
  ASSERT_EQ(after.status, 0) << after.err << after.out;
  const std::vector<std::string> both{"before-removal", "write-after-removal"};
  for (const auto& id : first) {
    EXPECT_TRUE(test::eventually([&] { return noted(cluster, id) == both; }, 30s)) << id;
  }
  // The other three have it; the removed host stays where it was.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(noted(cluster, late), std::vector<std::string>{"before-removal"});
}

// The leader cut off from both followers: the two elect a leader of their own and take
// writes, the old leader's writes fail, and once the links are back every host holds the
// majority's writes and no other.
TEST(MeshClusterHosts, APartitionedLeaderIsReplacedAndAfterTheHealAllAgree) {
  OperatorHome home;
  test::MeshHostCluster cluster(rbac_cluster(home));
  ASSERT_NO_FATAL_FAILURE(start_with_sys_on_the_leader(home, cluster));
  const std::string old_leader = "node-a";
  const std::vector<std::string> majority = {"node-b", "node-c"};
  const auto on = [&](const std::string& node, std::vector<std::string> args) {
    return test::kyr_on(cluster, home.path(), node, std::move(args));
  };
  const auto annotate = [&](const std::string& node, const std::string& target) {
    const auto command = test::annotation_command("module", target, target);
    return on(node, {"admin", "proposeCommand", "--command", command, "--json"});
  };
  const auto leader_seen_by = [&](const std::string& node) -> std::string {
    const auto run = on(node, {"admin", "nodeStatus", "--json"});
    const auto status = nlohmann::json::parse(run.out, nullptr, false);
    if (status.is_discarded() || !status.contains("leader_id") || !status["leader_id"].is_string()) return "";
    return status["leader_id"].get<std::string>();
  };

  cluster.partition({old_leader}, majority, true);
  std::string new_leader;
  ASSERT_TRUE(test::eventually(
      [&] {
        new_leader = leader_seen_by(majority[0]);
        return !new_leader.empty() && new_leader != old_leader && leader_seen_by(majority[1]) == new_leader;
      },
      60s))
      << "seen: '" << new_leader << "'" << cluster.outputs();
  const auto inside = annotate(new_leader, "majority-write");
  EXPECT_EQ(inside.status, 0) << inside.err << inside.out;
  // Cut off, the old leader commits nothing: it is deposed, or its write cannot reach a
  // majority.
  const auto outside = annotate(old_leader, "minority-write");
  EXPECT_NE(outside.status, 0) << outside.out;

  cluster.heal_all();
  for (const auto& id : cluster.ids()) {
    EXPECT_TRUE(test::eventually([&] { return noted(cluster, id) == std::vector<std::string>{"majority-write"}; }, 60s))
        << id << ": " << ::testing::PrintToString(noted(cluster, id));
    EXPECT_TRUE(test::eventually([&] { return leader_seen_by(id) == new_leader; }, 30s)) << id;
  }
}

// Events between hosts. Each node runs the process fixture in its events mode as the
// directory module events-<letter>, which subscribes, publishes (process modules publish
// AtLeastOnce) and reports what it received when asked through its host's admin socket.
namespace events_hosts {

std::string letter(const std::string& node) { return node.substr(node.rfind('-') + 1); }
std::string service_of(const std::string& node) { return "events." + letter(node); }

void put_events_module(const std::string& node, const fs::path& data) {
  const std::string name = "events-" + letter(node);
  test::write_events_module(data / "modules" / name, name);
  std::ofstream(data / "modules.toml") << fmt::format("version = \"1.0\"\nmodules = [[\"{}\"]]\n", name);
}

// What a node's module received: the payloads of its events, in arrival order.
std::vector<std::string> split(const std::string& joined) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (!joined.empty()) {
    const auto comma = joined.find(',', begin);
    parts.push_back(joined.substr(begin, comma - begin));
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  return parts;
}

}  // namespace events_hosts

// An AtLeastOnce event published while a subscriber's node is cut off reaches it after
// the heal, through the publisher's pending log; the node still reachable gets it at once.
// (Published AtMostOnce, the event never reaches the cut-off node.)
TEST(MeshClusterHosts, AnAtLeastOnceEventPublishedDuringAPartitionArrivesAfterTheHeal) {
  if (auto abi = core::process::landlock_abi_version(); !abi) {
    GTEST_SKIP() << "Landlock unavailable, process modules cannot be sandboxed: " << abi.error();
  }
  OperatorHome home;
  auto options = rbac_cluster(home);
  options.prepare = events_hosts::put_events_module;
  options.env.push_back("KYR_REQUIRE_SIGNATURES=false");  // directory modules are unsigned
  test::MeshHostCluster cluster(std::move(options));
  ASSERT_NO_FATAL_FAILURE(start_with_sys_on_the_leader(home, cluster));
  const auto order = [&](const std::string& node, const std::string& text) {
    return test::send_echo(home.path(), cluster.data_dir(node), events_hosts::service_of(node), text, 20000ms);
  };
  const auto received = [&](const std::string& node) {
    const auto answer = order(node, "received");
    return answer.answered ? events_hosts::split(answer.echoed) : std::vector<std::string>{};
  };
  const auto holds = [](const std::vector<std::string>& seen, const std::string& payload) {
    return std::count(seen.begin(), seen.end(), payload);
  };
  for (const auto& id : cluster.ids()) {
    test::EchoCall subscribed;
    ASSERT_TRUE(test::eventually(
        [&] {
          subscribed = order(id, "subscribe:orders.*");
          return subscribed.answered;
        },
        60s))
        << id << ": " << test::describe(subscribed) << cluster.outputs();
    ASSERT_EQ(subscribed.echoed, "subscribed") << id;
  }
  // Published again until every node has it: the path works, and the publisher knows
  // every subscription, before the cut.
  const std::string publisher = "node-b";
  const std::string cut_off = "node-c";
  int probes = 0;
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto probe = "probe-" + std::to_string(++probes);
        if (order(publisher, "publish:orders.created:" + probe).echoed != "published") return false;
        return test::eventually(
            [&] {
              for (const auto& id : cluster.ids()) {
                if (holds(received(id), probe) == 0) return false;
              }
              return true;
            },
            5s);
      },
      60s))
      << cluster.outputs();

  cluster.partition({cut_off}, {"node-a", "node-b"}, true);
  const auto published = order(publisher, "publish:orders.created:during");
  ASSERT_EQ(published.echoed, "published") << test::describe(published);
  for (const auto& id : {std::string("node-a"), publisher}) {
    EXPECT_TRUE(test::eventually([&] { return holds(received(id), "during") == 1; }, 30s)) << id;
  }
  // Asked on its own host, the cut-off node has not seen it, through two resend periods.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(holds(received(cut_off), "during"), 0) << ::testing::PrintToString(received(cut_off));
  // The partition only holds bytes back: closing the links loses what the publisher sent
  // meanwhile, so only a resend from its pending log can bring the event over.
  cluster.cut(publisher, cut_off);
  cluster.cut(cut_off, publisher);
  std::this_thread::sleep_for(500ms);

  cluster.heal_all();
  EXPECT_TRUE(test::eventually([&] { return holds(received(cut_off), "during") >= 1; }, 60s))
      << ::testing::PrintToString(received(cut_off)) << cluster.host(publisher).out();
}

// The system module follows leadership: when the leader dies, the node that takes over
// starts it, and only that node: the registry places it there, the other survivor never
// registers it, and sys.registry.list asked on either survivor is answered by it. The
// time from the kill to each survivor's first answer is printed (the aim is 5 s). The
// killed node, started again, follows.
TEST(MeshClusterHosts, TheSystemModuleMovesToTheNewLeader) {
  OperatorHome home;
  test::MeshHostCluster cluster(rbac_cluster(home));
  const auto& ids = cluster.ids();
  ASSERT_NO_FATAL_FAILURE(start_with_sys_on_the_leader(home, cluster));
  const std::string kSysRows = "SELECT module_id, node_id FROM registry WHERE module_id LIKE 'sys@%'";
  const std::string kSys = "sys@v0.1.0+local/builtin";
  // Both followers know the leader's registration before it goes.
  for (const auto& id : {ids[1], ids[2]}) {
    ASSERT_TRUE(ask_sys_until_answered(home.path(), cluster.data_dir(id), 60s, "sys.registry.list").answered) << id;
    EXPECT_EQ(cluster.mesh_rows(id, kSysRows), std::vector<std::string>{kSys + "|" + ids[0]}) << id;
  }

  cluster.kill9(ids[0]);
  const auto killed = std::chrono::steady_clock::now();
  std::map<std::string, std::chrono::milliseconds> first_answer;
  std::map<std::string, std::string> refusals;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& id : {ids[1], ids[2]}) {
          if (first_answer.contains(id)) continue;
          const auto ask = ask_sys(home.path(), cluster.data_dir(id), "sys.registry.list");
          if (ask.status == 0) {
            first_answer[id] =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
          } else {
            refusals[id] = ask.err;
          }
        }
        return first_answer.size() == 2;
      },
      60s))
      << refusals[ids[1]] << refusals[ids[2]] << cluster.host(ids[1]).out() << cluster.host(ids[2]).out();

  std::string new_leader;
  for (const auto& id : {ids[1], ids[2]}) {
    if (cluster.host(id).out().find("Registered sys module") != std::string::npos) {
      EXPECT_TRUE(new_leader.empty()) << "both survivors registered the system module";
      new_leader = id;
    }
  }
  ASSERT_FALSE(new_leader.empty()) << cluster.host(ids[1]).out() << cluster.host(ids[2]).out();
  const std::string other = new_leader == ids[1] ? ids[2] : ids[1];
  for (const auto& id : {new_leader, other}) {
    EXPECT_TRUE(test::eventually(
        [&] { return cluster.mesh_rows(id, kSysRows) == std::vector<std::string>{kSys + "|" + new_leader}; }, 30s))
        << id << ": " << ::testing::PrintToString(cluster.mesh_rows(id, kSysRows));
  }
  EXPECT_EQ(cluster.host(other).out().find("Registered sys module"), std::string::npos) << cluster.host(other).out();
  std::cout << "sys.registry.list answered " << first_answer[new_leader].count() << " ms after the kill on the new leader ("
            << new_leader << "), " << first_answer[other].count() << " ms on the other survivor (" << other << ")\n";
  ::testing::Test::RecordProperty("new_leader_first_answer_ms", static_cast<int>(first_answer[new_leader].count()));
  ::testing::Test::RecordProperty("other_first_answer_ms", static_cast<int>(first_answer[other].count()));

  // Started again on its directory, the old leader joins under the new one: it neither
  // waits to lead again nor takes the system module back.
  cluster.start(ids[0]);
  ASSERT_TRUE(cluster.wait_ready(ids[0]));
  const auto back = cluster.host(ids[0]).out();
  EXPECT_NE(back.find("Cluster membership established, node joined as follower"), std::string::npos) << back;
  EXPECT_EQ(back.find("Registered sys module"), std::string::npos) << back;
  EXPECT_TRUE(test::eventually(
      [&] { return cluster.mesh_rows(ids[0], kSysRows) == std::vector<std::string>{kSys + "|" + new_leader}; }, 30s))
      << ::testing::PrintToString(cluster.mesh_rows(ids[0], kSysRows));
}


// Where a module runs and whether it answers, after its node dies. echo.wasm is deployed
// through the admin socket; signatures are off, as no signing key is trusted here.
namespace replacement {

constexpr const char* kService = "echo.wasm";

using test::occurrences;


// "name@version/instance", as the registry stores it.
std::optional<core::ModuleId> module_id_of(const std::string& text) {
  const auto at = text.find('@');
  const auto slash = text.rfind('/');
  if (at == std::string::npos || slash == std::string::npos || slash < at) return std::nullopt;
  return core::ModuleId{text.substr(0, at), text.substr(at + 1, slash - at - 1), text.substr(slash + 1)};
}

using Call = test::EchoCall;

class Deployed {
 public:
  Deployed() {
    const auto identity = kyr(home_.path(), home_.path(), {"identity", "init"});
    EXPECT_EQ(identity.status, 0) << identity.err;
    auto options = rbac_cluster(home_);
    options.env.push_back("KYR_REQUIRE_SIGNATURES=false");
    cluster_.emplace(std::move(options));
  }

  test::MeshHostCluster& cluster() { return *cluster_; }

  KyrRun on(const std::string& node, std::vector<std::string> args) {
    return test::kyr_on(*cluster_, home_.path(), node, std::move(args));
  }

  std::vector<std::string> echo_rows(const std::string& node) {
    return cluster_->mesh_rows(node, "SELECT module_id FROM registry WHERE module_id LIKE 'echo-wasm@%'");
  }

  // Deploys the echo bundle on `node`; the id the registry holds for the new module.
  std::optional<core::ModuleId> deploy_echo(const std::string& node) {
    const auto bundle = fs::path(KYR_BINARY_DIR) / "examples" / "echo-wasm.kyrz";
    const auto before = echo_rows(node);
    const auto run = on(node, {"admin", "registerModule", "--bundle_path", bundle.native(), "--json"});
    const auto reply = nlohmann::json::parse(run.out, nullptr, false);
    if (run.status != 0 || reply.is_discarded() || !reply.value("success", false)) {
      ADD_FAILURE() << node << ": " << run.err << run.out;
      return std::nullopt;
    }
    for (const auto& row : echo_rows(node)) {
      if (std::find(before.begin(), before.end(), row) == before.end()) return module_id_of(row);
    }
    ADD_FAILURE() << node << " registered no new module";
    return std::nullopt;
  }

  // Deploys the echo bundle through `node` until the rendezvous over all members places it
  // there (each registration is a new instance, placed anew): a module of that node.
  std::optional<core::ModuleId> deploy_echo_onto(const std::string& node) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto id = deploy_echo(node);
      if (!id) return std::nullopt;
      if (core::mesh::registry::rendezvous_select_nodes(*id, 1, cluster_->ids()).front() == node) return id;
      const auto removed = on(node, {"admin", "unregisterModule", "--module_id", id->name + "@" + id->version, "--json"});
      if (removed.status != 0) {
        ADD_FAILURE() << node << ": " << removed.err << removed.out;
        return std::nullopt;
      }
      if (!test::eventually([&] { return echo_rows(node).empty(); }, 30s)) {
        ADD_FAILURE() << node << " still lists an echo module";
        return std::nullopt;
      }
    }
    ADD_FAILURE() << "no registration was placed on " << node;
    return std::nullopt;
  }

  Call call(const std::string& node, const std::string& text) {
    return test::send_echo(home_.path(), cluster_->data_dir(node), kService, text, 2000ms);
  }

  std::string output_of_all() { return cluster_->outputs(); }

 private:
  OperatorHome home_;
  std::optional<test::MeshHostCluster> cluster_;
};

}  // namespace replacement

// The killed node's module moves to the survivor the rendezvous choice names: the node
// that kept a copy of its bundle, since the registration was acknowledged only once a
// second node held it. The failover is the leader's work: when the leader is the one
// killed, the survivor elected next does it. The times from the kill to the move, to the
// load and to the first answer are printed.
class MeshClusterReplacement : public ::testing::TestWithParam<std::string> {};

TEST_P(MeshClusterReplacement, AModuleOfADeadNodeRunsWhereItsPlacementMoved) {
  const std::string victim = GetParam();
  replacement::Deployed d;
  auto& cluster = d.cluster();
  ASSERT_TRUE(cluster.start_all());
  ASSERT_NE(cluster.host("node-a").out().find("Registered sys module"), std::string::npos) << "node-a leads";
  std::vector<std::string> survivors;
  for (const auto& id : cluster.ids()) {
    if (id != victim) survivors.push_back(id);
  }
  const auto moved = d.deploy_echo_onto(victim);
  ASSERT_TRUE(moved);
  const auto target = core::mesh::registry::rendezvous_select_nodes(*moved, 1, survivors).front();
  for (const auto& id : cluster.ids()) {
    ASSERT_TRUE(test::eventually([&] { return d.echo_rows(id).size() == 1; }, 30s)) << id;
  }
  for (const auto& node : survivors) {
    ASSERT_TRUE(test::eventually([&] { return d.call(node, "before").answered; }, 30s)) << node << d.output_of_all();
  }
  // The node next in the ranking keeps a copy of the bundle (fetched now, or for an
  // earlier registration of the same bundle).
  {
    const auto bundle = fs::path(KYR_BINARY_DIR) / "examples" / "echo-wasm.kyrz";
    std::ifstream in(bundle, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto file = core::security::blake3_hex(bytes) + ".kyrz";
    EXPECT_TRUE(test::eventually(
        [&] {
          std::error_code ec;
          for (fs::recursive_directory_iterator it(cluster.data_dir(target), ec), end; !ec && it != end;
               it.increment(ec)) {
            if (it->path().filename() == file) return true;
          }
          return false;
        },
        10s))
        << target << " keeps no copy of the bundle";
  }

  cluster.kill9(victim);
  const auto killed = std::chrono::steady_clock::now();
  const auto since_kill = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
  };
  const std::string replaced = "Module " + moved->to_string() + " re-placed: " + victim + " -> " + target;
  ASSERT_TRUE(test::eventually([&] { return cluster.host(target).out().find(replaced) != std::string::npos; }, 60s))
      << replaced << d.output_of_all();
  const auto moved_ms = since_kill();
  ASSERT_TRUE(test::eventually(
      [&] { return has_line_with(cluster.host(target).out(), "Module loaded successfully", moved->to_string()); },
      90s))
      << d.output_of_all();
  const auto loaded_ms = since_kill();
  ASSERT_TRUE(test::eventually([&] { return d.call(survivors.front(), "first").answered; }, 30s)) << d.output_of_all();
  const auto answered_ms = since_kill();

  for (const auto& node : survivors) {
    for (int i = 0; i < 3; ++i) {
      const auto text = "after-" + node + "-" + std::to_string(i);
      const auto answer = d.call(node, text);
      EXPECT_TRUE(answer.answered) << node << ": " << answer.error;
      EXPECT_EQ(answer.echoed, text);
    }
  }
  // One declaration, by whichever survivor leads.
  std::size_t declared = 0;
  for (const auto& node : survivors) {
    declared += replacement::occurrences(cluster.host(node).out(), "Node " + victim + " detected as FAILED");
  }
  EXPECT_EQ(declared, 1u) << d.output_of_all();
  std::cout << victim << "'s module moved to " << target << " " << moved_ms << " ms after the kill, ran there after "
            << loaded_ms << " ms and answered after " << answered_ms << " ms\n";
  ::testing::Test::RecordProperty("kill_to_first_answer_ms", static_cast<int>(answered_ms));
}

INSTANTIATE_TEST_SUITE_P(MeshClusterHosts, MeshClusterReplacement, ::testing::Values("node-b", "node-a"),
                         [](const auto& info) { return info.param == "node-a" ? std::string("Leader") : std::string("Follower"); });

}  // namespace
}  // namespace kyr::host::mesh_hosts_test
