// The distributed registry of real mesh nodes: made by the node's registry factory at
// start, written through a follower, applied once on every node, kept across a restart.
#include <gtest/gtest.h>

#include <algorithm>

#include "../mesh/cluster/mesh_node_fixture.hpp"
#include "core/mesh/transport/capnp_transport.hpp"
#include "core/registry/mesh_registry_factory.hpp"
#include "core/registry/module_registry.hpp"
#include "support/register_module.hpp"

namespace kyr::core::mesh::node_test {
namespace {

// Checks that modules written through one mesh node show up in the registries of the whole
// three-node cluster. Each test starts the cluster, waits until a leader is seen, registers a
// module and then polls every node with copies_on, because a write can return before the other
// nodes have applied it. The fixture's members_ map holds the nodes, so a test can replace one
// under the same id. SetUp installs the registry factory after the base set-up and before any node
// starts.
class MeshNodeRegistryTest : public MeshNodeFixture {
 protected:
  void SetUp() override {
    MeshNodeFixture::SetUp();
    registry_factory_ = core::registry::distributed_registry_factory();
  }
  // A missing registry and a failed listing both count as zero copies, so a wait for one copy just
  // keeps polling. The result is a count and not a yes or no, so a write applied twice shows as 2.
  std::size_t copies_on(const std::string& id, const ModuleId& module) {
    auto registry = members_[id].node->registry();
    if (!registry) return 0;
    auto listed = run(registry->list_modules());
    if (!listed) return 0;
    return static_cast<std::size_t>(std::count(listed->begin(), listed->end(), module));
  }
  // The first id is the node asked for the leader. The follower choice below spells out reg-b and
  // reg-c, so renaming an id here means changing it there too.
  const std::vector<std::string> ids_{"reg-a", "reg-b", "reg-c"};
};

TEST_F(MeshNodeRegistryTest, RegistrationThroughAFollowerReachesEveryNodeOnce) {
  ASSERT_EQ(start_cluster(ids_), (std::vector<std::string>{"", "", ""}));
  std::optional<std::string> leader;
  ASSERT_TRUE(test::eventually([&] {
    leader = leader_seen_by(ids_[0]);
    return leader.has_value();
  }));
  // Never the leader: with reg-a or reg-c leading this gives reg-b, with reg-b leading it gives
  // reg-c.
  const auto follower = *leader == "reg-b" ? std::string("reg-c") : std::string("reg-b");
  const ModuleId module{"echo", "1.0.0", "one"};
  auto registry = members_[follower].node->registry();
  ASSERT_NE(registry, nullptr);
  EXPECT_TRUE(run(members_[follower].node->set_capability_invalidation_callback([](std::string) {})));
  auto registered = run(test::register_module(*registry, module, {"echo.v1"}, {}));
  ASSERT_TRUE(registered) << registered.error().to_string();
  // Already in the follower's own view, placed there, when the write returns: what the
  // node starts next is then never taken for an orphan.
  EXPECT_EQ(copies_on(follower, module), 1U);
  const auto placed = run(registry->list_all_modules(follower));
  ASSERT_TRUE(placed);
  EXPECT_NE(std::find(placed->begin(), placed->end(), module), placed->end());
  for (const auto& id : ids_) {
    EXPECT_TRUE(test::eventually([&] { return copies_on(id, module) == 1; })) << id;
  }

  // Every node goes down before a new one is made under its id. Nothing is registered again after
  // the restart, so the single copy must come from what the nodes kept.
  for (const auto& id : ids_) ASSERT_TRUE(run(shutdown_mesh_node(members_[id].node)));
  for (const auto& id : ids_) members_[id].node = make_node(id);
  ASSERT_EQ(start_cluster(ids_), (std::vector<std::string>{"", "", ""}));
  for (const auto& id : ids_) {
    EXPECT_TRUE(test::eventually([&] { return copies_on(id, module) == 1; })) << id;
  }
}

// A worker runs no engine: its registry client asks the control plane, whose nodes
// take its writes once they know it.
TEST_F(MeshNodeRegistryTest, AModuleRegisteredOnAWorkerIsListedOnTheControlPlane) {
  ASSERT_EQ(start_cluster(ids_), (std::vector<std::string>{"", "", ""}));
  ASSERT_TRUE(test::eventually([&] { return leader_seen_by(ids_[0]).has_value(); }));
  auto config = config_for("worker-1");
  config.is_worker = true;
  auto worker = make_node("worker-1", config);
  auto [peers, at] = peers_of("worker-1", ids_);
  auto started = start_async(worker, peers, at, false).get();
  ASSERT_TRUE(started) << started.error().to_string();
  auto client = run(worker->worker_registry());
  ASSERT_NE(client, nullptr);
  // With no registry of its own, the worker would always give 0 in copies_on, so the checks below
  // ask the control-plane ids only.
  EXPECT_EQ(worker->registry(), nullptr);

  const ModuleId module{"echo", "1.0.0", "on-worker"};
  auto unknown = run(test::register_module(*client, module, {"echo.v1"}, {}));
  ASSERT_FALSE(unknown);  // no control-plane node knows the worker yet
  EXPECT_NE(unknown.error().to_string().find("is not a known node of the cluster"), std::string::npos)
      << unknown.error().to_string();

  // The connect result is dropped; the same registration, refused above and accepted below, is
  // what shows that the nodes now know the worker.
  for (const auto& id : ids_) {
    (void)run(members_[id].node->capnp_transport()->connect_peer("worker-1", member("worker-1").proxy->endpoint()));
  }
  auto registered = run(test::register_module(*client, module, {"echo.v1"}, {}));
  ASSERT_TRUE(registered) << registered.error().to_string();
  for (const auto& id : ids_) {
    EXPECT_TRUE(test::eventually([&] { return copies_on(id, module) == 1; })) << id;
  }
  auto fetched = run(client->get_module(module));
  // Two levels: the call can fail, or succeed with no record. The message tells them apart.
  ASSERT_TRUE(fetched && *fetched) << (fetched ? "none" : fetched.error().to_string());
  EXPECT_EQ((*fetched)->name, "echo");
  EXPECT_EQ(*run(client->find_providers("echo.v1")), std::vector<ModuleId>{module});

  ASSERT_TRUE(run(client->unregister_module(module)));
  for (const auto& id : ids_) {
    EXPECT_TRUE(test::eventually([&] { return copies_on(id, module) == 0; })) << id;
  }
  ASSERT_TRUE(run(shutdown_mesh_node(worker)));
}

}  // namespace
}  // namespace kyr::core::mesh::node_test
