// The distributed registry of real mesh nodes: made by the node's registry factory at
// start, written through a follower, applied once on every node, kept across a restart.
#include <gtest/gtest.h>

#include <algorithm>

#include "../mesh/cluster/mesh_node_fixture.hpp"
#include "core/registry/mesh_registry_factory.hpp"
#include "core/registry/module_registry.hpp"
#include "support/register_module.hpp"

namespace kyr::core::mesh::node_test {
namespace {

class MeshNodeRegistryTest : public MeshNodeFixture {
 protected:
  void SetUp() override {
    MeshNodeFixture::SetUp();
    registry_factory_ = core::registry::distributed_registry_factory();
  }
  std::size_t copies_on(const std::string& id, const ModuleId& module) {
    auto registry = members_[id].node->registry();
    if (!registry) return 0;
    auto listed = run(registry->list_modules());
    if (!listed) return 0;
    return static_cast<std::size_t>(std::count(listed->begin(), listed->end(), module));
  }
  const std::vector<std::string> ids_{"reg-a", "reg-b", "reg-c"};
};

TEST_F(MeshNodeRegistryTest, RegistrationThroughAFollowerReachesEveryNodeOnce) {
  ASSERT_EQ(start_cluster(ids_), (std::vector<std::string>{"", "", ""}));
  std::optional<std::string> leader;
  ASSERT_TRUE(test::eventually([&] {
    leader = leader_seen_by(ids_[0]);
    return leader.has_value();
  }));
  const auto follower = *leader == "reg-b" ? std::string("reg-c") : std::string("reg-b");
  const ModuleId module{"echo", "1.0.0", "one"};
  auto registry = members_[follower].node->registry();
  ASSERT_NE(registry, nullptr);
  EXPECT_TRUE(run(members_[follower].node->set_capability_invalidation_callback([](std::string) {})));
  auto registered = run(test::register_module(*registry, module, {"echo.v1"}, {}));
  ASSERT_TRUE(registered) << registered.error().to_string();
  for (const auto& id : ids_) {
    EXPECT_TRUE(test::eventually([&] { return copies_on(id, module) == 1; })) << id;
  }

  for (const auto& id : ids_) ASSERT_TRUE(run(shutdown_mesh_node(members_[id].node)));
  for (const auto& id : ids_) members_[id].node = make_node(id);
  ASSERT_EQ(start_cluster(ids_), (std::vector<std::string>{"", "", ""}));
  for (const auto& id : ids_) {
    EXPECT_TRUE(test::eventually([&] { return copies_on(id, module) == 1; })) << id;
  }
}

}  // namespace
}  // namespace kyr::core::mesh::node_test
