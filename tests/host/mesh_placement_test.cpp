// Where a cluster of three kyr-host processes runs the modules one of them registered:
// on the nodes the rendezvous over all members names, as many as the manifest's
// replicas ask for, nowhere else, with every bundle held by two nodes at least.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/mesh/registry/rendezvous.hpp"
#include "core/runtime/process/sandbox.hpp"
#include "core/security/blake3.hpp"
#include "support/echo_call.hpp"
#include "support/eventually.hpp"
#include "support/events_module.hpp"
#include "support/kyr_process.hpp"
#include "support/mesh_host_admin.hpp"
#include "support/mesh_host_cluster.hpp"
#include "support/running_programs.hpp"

namespace kyr::host::mesh_placement_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// One module as a node lists it.
struct Row {
  core::ModuleId id;
  std::set<std::string> nodes;  // its placement
  bool runs_here = false;       // the listing node runs it
};

// The example bundles, one per runtime, and the service each provides.
const std::map<std::string, std::string> kExampleServices = {
    {"echo-wasm", "echo.wasm"}, {"echo-native", "echo.native"}, {"echo-process", "echo.process"}};

std::set<std::string> split_nodes(const std::string& text) {
  std::set<std::string> out;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    auto end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    auto part = text.substr(begin, end - begin);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    if (!part.empty()) out.insert(part);
    begin = end + 1;
  }
  return out;
}

std::string file_checksum(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return core::security::blake3_hex(bytes);
}

class Placed : public test::OperatorMesh {
 public:
  explicit Placed(std::vector<std::string> ids = {"node-a", "node-b", "node-c"}) { form(std::move(ids)); }

  // Registers the bundle through `node`'s admin socket; the reply's error when refused.
  std::optional<std::string> register_bundle(const std::string& node, const fs::path& bundle) {
    const auto run = test::kyr_on(*cluster_, home_.path(), node,
                                  {"admin", "registerModule", "--bundle_path", bundle.native(), "--json"});
    const auto reply = Json::parse(run.out, nullptr, false);
    if (run.status == 0 && !reply.is_discarded() && reply.value("success", false)) return std::nullopt;
    return run.err + run.out;
  }

  // The modules `node` lists, by name; nothing when the list cannot be had.
  std::optional<std::map<std::string, Row>> listed(const std::string& node) {
    const auto run = test::kyr_on(*cluster_, home_.path(), node, {"module", "list", "--json"});
    const auto reply = Json::parse(run.out, nullptr, false);
    if (run.status != 0 || reply.is_discarded() || !reply.contains("modules")) return std::nullopt;
    std::map<std::string, Row> rows;
    for (const auto& m : reply["modules"]) {
      Row row;
      row.id = core::ModuleId{m.value("name", ""), m.value("version", ""), m.value("instance", "")};
      row.nodes = split_nodes(m.value("node", ""));
      row.runs_here = m.contains("state") && !m["state"].is_null();
      rows[row.id.name] = std::move(row);
    }
    return rows;
  }

  // Empty when every node lists `name` placed on exactly `expected` and exactly the nodes
  // of `expected` run it; else what differs.
  std::string placement_differs(const std::string& name, const std::set<std::string>& expected) {
    for (const auto& node : cluster_->ids()) {
      auto rows = listed(node);
      if (!rows) return node + " did not list its modules";
      if (!rows->contains(name)) return node + " does not list " + name;
      const auto& row = rows->at(name);
      if (row.nodes != expected) return node + " lists " + name + " on " + ::testing::PrintToString(row.nodes);
      if (row.runs_here != expected.contains(node)) {
        return name + (row.runs_here ? " runs on " : " does not run on ") + node;
      }
    }
    return {};
  }

  // The nodes whose data directory holds a bundle file of this checksum.
  std::set<std::string> bundle_holders(const std::string& checksum) {
    std::set<std::string> holders;
    for (const auto& node : cluster_->ids()) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(cluster_->data_dir(node), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == checksum + ".kyrz") holders.insert(node);
      }
    }
    return holders;
  }

};

// Whether the module itself answered: the native example reads its payload as text and
// says so of the struct the admin socket encodes for it, an answer from the module all
// the same.
bool module_answered(const test::EchoCall& call) {
  return call.answered || call.error.find("payload is not text") != std::string::npos;
}

bool answers(Placed& p, const std::string& node, const std::string& service) {
  return module_answered(test::send_echo(p.home(), p.cluster().data_dir(node), service, "after", 5000ms));
}

std::set<std::string> rendezvous_of(const core::ModuleId& id, std::uint32_t factor,
                                    const std::vector<std::string>& nodes) {
  const auto chosen = core::mesh::registry::rendezvous_select_nodes(id, factor, nodes);
  return {chosen.begin(), chosen.end()};
}

// Each example registered through node-a runs on the node its rendezvous over the three
// members names and on no other, answers from every node, and its bundle is held by two
// nodes at least before the registration is acknowledged.
TEST(MeshPlacement, ModulesRegisteredOnOneNodeRunWhereTheRendezvousPlacesThem) {
  if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
  Placed p;
  auto& cluster = p.cluster();
  ASSERT_TRUE(cluster.start_all());
  const auto examples = fs::path(KYR_BINARY_DIR) / "examples";
  const auto& services = kExampleServices;
  for (const auto& [name, service] : services) {
    const auto bundle = examples / (name + ".kyrz");
    ASSERT_EQ(p.register_bundle("node-a", bundle), std::nullopt) << name;
    // Acknowledged: a second node holds it already.
    EXPECT_GE(p.bundle_holders(file_checksum(bundle)).size(), 2u) << name;
  }
  auto rows = p.listed("node-a");
  ASSERT_TRUE(rows) << cluster.outputs();
  std::map<std::string, std::set<std::string>> expected;
  for (const auto& [name, service] : services) {
    ASSERT_TRUE(rows->contains(name)) << name;
    expected[name] = rendezvous_of(rows->at(name).id, 1, cluster.ids());
  }
  for (const auto& [name, service] : services) {
    std::string why;
    EXPECT_TRUE(test::eventually([&] { return (why = p.placement_differs(name, expected[name])).empty(); }, 30s))
        << why << cluster.outputs();
  }
  for (const auto& [name, service] : services) {
    for (const auto& node : cluster.ids()) {
      const auto call = test::send_echo(p.home(), cluster.data_dir(node), service, "from-" + node, 5000ms);
      EXPECT_TRUE(module_answered(call)) << name << " from " << node << ": " << test::describe(call);
      if (call.answered) {
        EXPECT_EQ(call.echoed, "from-" + node) << name;
      }
    }
  }
  const auto programs = test::programs_running_under(cluster.dir());
  EXPECT_EQ(programs.contains("echo") ? programs.at("echo") : 0, 1) << "the process example runs once";

  // The registering node (the leader too) dies: whatever ran there moves, and every
  // module answers on the two others, each still running once.
  cluster.kill9("node-a");
  const std::vector<std::string> survivors = {"node-b", "node-c"};
  for (const auto& [name, service] : services) {
    for (const auto& node : survivors) {
      EXPECT_TRUE(test::eventually([&] { return answers(p, node, service); }, 90s))
          << name << " from " << node << cluster.outputs();
    }
  }
  // When nothing ran on node-a every module answers before the new leader's monitor has
  // declared it: wait for the declaration, then see that it stays single.
  const auto declared = [&] {
    std::size_t n = 0;
    for (const auto& node : survivors) n += test::occurrences(cluster.host(node).out(), "Node node-a detected as FAILED");
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return declared() >= 1; }, 30s)) << cluster.outputs();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(declared(), 1u);
  EXPECT_EQ(test::programs_running_under(cluster.dir()).at("echo"), 1) << "the process example runs once";
}

// A manifest's `[placement] replicas = 2` runs the module once on each of the two nodes
// the rendezvous names; the third node's requests reach both instances.
TEST(MeshPlacement, AModuleWithTwoReplicasRunsOnceOnEachOfTwoNodes) {
  if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
  Placed p;
  auto& cluster = p.cluster();
  ASSERT_TRUE(cluster.start_all());
  const auto work = core::TempDir::create("kyr-placement-bundle-").value();
  fs::permissions(work.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  const auto dir = work.path() / "events-r";
  test::write_events_module(dir, "events-r", {}, {}, 20000, "[placement]\nreplicas = 2\n");
  const auto bundle = work.path() / "events-r.kyrz";
  const auto packed = test::run_kyr_process(work.path(), p.home(), {"bundle", "pack", dir.native(), "-o", bundle.native()},
                                            {"NO_COLOR=1"});
  ASSERT_EQ(packed.status, 0) << packed.err << packed.out;
  ASSERT_EQ(p.register_bundle("node-a", bundle), std::nullopt);
  auto rows = p.listed("node-a");
  ASSERT_TRUE(rows && rows->contains("events-r")) << cluster.outputs();
  const auto expected = rendezvous_of(rows->at("events-r").id, 2, cluster.ids());
  ASSERT_EQ(expected.size(), 2u);
  std::string why;
  ASSERT_TRUE(test::eventually([&] { return (why = p.placement_differs("events-r", expected)).empty(); }, 30s))
      << why << cluster.outputs();
  EXPECT_EQ(test::programs_running_under(cluster.dir()).at("process_fixture"), 2);

  std::string outside;
  for (const auto& node : cluster.ids()) {
    if (!expected.contains(node)) outside = node;
  }
  std::map<std::string, std::set<std::string>> answered_by;  // node asked: the processes that answered
  for (const auto& node : cluster.ids()) {
    for (int i = 0; i < 8; ++i) {
      const auto call = test::send_echo(p.home(), cluster.data_dir(node), "events.r", "pid", 5000ms);
      ASSERT_TRUE(call.answered) << node << ": " << test::describe(call);
      answered_by[node].insert(call.echoed);
    }
  }
  EXPECT_EQ(answered_by[outside].size(), 2u) << outside << " reached " << ::testing::PrintToString(answered_by[outside]);
}

// Five hosts lose two nodes one after the other (three keep the quorum): after each death
// every example answers from every survivor, and in the end each runs on one node once.
TEST(MeshPlacement, FiveHostsLosingTwoNodesKeepEveryModuleRunningOnce) {
  if (!core::process::landlock_abi_version()) GTEST_SKIP() << "process modules need Landlock";
  Placed p({"node-a", "node-b", "node-c", "node-d", "node-e"});
  auto& cluster = p.cluster();
  ASSERT_TRUE(cluster.start_all());
  const auto examples = fs::path(KYR_BINARY_DIR) / "examples";
  const auto& services = kExampleServices;
  for (const auto& [name, service] : services) {
    ASSERT_EQ(p.register_bundle("node-c", examples / (name + ".kyrz")), std::nullopt) << name;
  }
  std::vector<std::string> alive = cluster.ids();
  // The nodes the modules run on die first, the leader last of all.
  auto next_victim = [&]() -> std::string {
    auto rows = p.listed(alive.front());
    if (rows) {
      for (const auto& [name, row] : *rows) {
        if (!services.contains(name)) continue;
        for (const auto& node : row.nodes) {
          if (node != "node-a" && std::ranges::find(alive, node) != alive.end()) return node;
        }
      }
    }
    return alive.back();
  };
  for (int death = 0; death < 2; ++death) {
    const auto victim = next_victim();
    cluster.kill9(victim);
    std::erase(alive, victim);
    for (const auto& [name, service] : services) {
      for (const auto& node : alive) {
        EXPECT_TRUE(test::eventually([&] { return answers(p, node, service); }, 90s))
            << name << " from " << node << " after " << victim << " died" << cluster.outputs();
      }
    }
  }
  std::string why;
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& [name, service] : services) {
          int runners = 0;
          for (const auto& node : alive) {
            auto rows = p.listed(node);
            if (!rows || !rows->contains(name)) return (why = node + " does not list " + name), false;
            const auto& row = rows->at(name);
            if (row.nodes.size() != 1) return (why = name + " placed on " + ::testing::PrintToString(row.nodes)), false;
            runners += row.runs_here ? 1 : 0;
          }
          if (runners != 1) return (why = name + " runs on " + std::to_string(runners) + " nodes"), false;
        }
        return true;
      },
      60s))
      << why << cluster.outputs();
  EXPECT_EQ(test::programs_running_under(cluster.dir()).at("echo"), 1) << "the process example runs once";
}

}  // namespace
}  // namespace kyr::host::mesh_placement_test
