/*
 * Checks how choose_instance settles a deployment on node n1 from the instances already
 * registered: reuse one, report one as placed elsewhere, or register a new one. A table built with
 * instance() covers the choice itself, and a second test checks that a reused record's origin
 * comes back with the choice. The last test covers the other end of that origin, writing it into
 * module metadata with mark_deployment and reading it back with ext_text.
 */
#include "host/deploy/node_instances.hpp"

#include <gtest/gtest.h>

namespace kyr::host {
namespace {

using Kind = InstanceChoice::Kind;

// An empty `by` or `on` leaves the optional unset instead of storing an empty string, which is how
// the rows build a record without origin.
RegisteredInstance instance(const char* id, bool placed, bool loaded, const char* by, const char* on) {
  RegisteredInstance out;
  out.id = core::ModuleId{"m", "1.0.0", id};
  out.placed_here = placed;
  out.loaded_here = loaded;
  if (*by != '\0') out.deployed_by = by;
  if (*on != '\0') out.deployed_on = on;
  return out;
}

TEST(NodeInstancesTest, ChoiceForADeploymentOnThisNode) {
  struct Case {
    const char* name;
    std::vector<RegisteredInstance> instances;
    bool from_manifest;
    Kind kind;
    const char* id;  // the instance chosen; empty for Register
  };
  // PlacedElsewhere needs an instance not placed here, deployed by "manifest" on n1, and
  // from_manifest true. The three rows after it each change one of the last three conditions and
  // get Register instead.
  const std::vector<Case> cases = {
      {"nothing registered", {}, true, Kind::Register, ""},
      {"placed here is reused", {instance("a", true, false, "manifest", "n1")}, true, Kind::Reuse, "a"},
      {"admin deployment reused by the bootstrap", {instance("a", true, false, "admin", "n1")}, true, Kind::Reuse, "a"},
      {"a record without origin is reused", {instance("a", true, false, "", "")}, false, Kind::Reuse, "a"},
      {"loaded wins over lower id", {instance("a", true, false, "manifest", "n1"), instance("b", true, true, "manifest", "n1")},
       true, Kind::Reuse, "b"},
      {"this node's record wins over another's",
       {instance("a", true, false, "manifest", "n2"), instance("b", true, false, "manifest", "n1")}, true, Kind::Reuse, "b"},
      {"lowest id breaks a tie", {instance("c", true, false, "", ""), instance("b", true, false, "", "")}, false,
       Kind::Reuse, "b"},
      {"own declaration moved by a failover", {instance("a", false, false, "manifest", "n1")}, true,
       Kind::PlacedElsewhere, "a"},
      {"moved declaration redeployed through the admin socket", {instance("a", false, false, "manifest", "n1")}, false,
       Kind::Register, ""},
      {"another node's declaration elsewhere", {instance("a", false, false, "manifest", "n2")}, true, Kind::Register, ""},
      {"an admin deployment elsewhere", {instance("a", false, false, "admin", "n1")}, true, Kind::Register, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto choice = choose_instance(c.instances, "n1", c.from_manifest);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.id.instance, c.id);
  }
}

TEST(NodeInstancesTest, ReuseKeepsTheRecordsOrigin) {
  const std::vector<RegisteredInstance> instances = {instance("a", true, false, "admin", "n1")};
  // The bootstrap asks here (from_manifest is true), yet the answer must stay "admin": reuse does
  // not turn an admin deployment into a manifest one.
  const auto choice = choose_instance(instances, "n1", true);
  ASSERT_EQ(choice.kind, Kind::Reuse);
  EXPECT_EQ(choice.deployed_by, std::optional<std::string>("admin"));
}

TEST(NodeInstancesTest, ExtensionsRoundTrip) {
  core::registry::ModuleMetadata metadata;
  // Reading an extension that was not set gives nullopt, not an empty string.
  EXPECT_EQ(ext_text(metadata, kDeployedByExt), std::nullopt);
  mark_deployment(metadata, kDeployedByAdmin, "node-7");
  EXPECT_EQ(ext_text(metadata, kDeployedByExt), std::optional<std::string>("admin"));
  EXPECT_EQ(ext_text(metadata, kDeployedOnExt), std::optional<std::string>("node-7"));
}

}  // namespace
}  // namespace kyr::host
