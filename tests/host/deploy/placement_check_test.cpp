/*
 * Checks validate_placement_constraints against small hand-made clusters. Each row pairs
 * constraints with nodes and gives either an empty error, meaning accepted, or the full error
 * text. A constraint passes when a single active node satisfies it, and separate constraints may
 * be met by different nodes.
 */
#include "host/deploy/placement_check.hpp"

#include <gtest/gtest.h>

namespace kyr::host {
namespace {

using core::PlacementConstraint;
using core::mesh::ClusterNodeRecord;

PlacementConstraint labels(std::vector<std::string> v) { return {PlacementConstraint::NodeLabels{std::move(v)}}; }
PlacementConstraint preferred(std::vector<std::string> v) { return {PlacementConstraint::PreferredNodes{std::move(v)}}; }
// Used only with a cluster that has no active node, so the expected error comes from the node list
// and not from the amount.
PlacementConstraint memory() { return {PlacementConstraint::MinMemory{1}}; }

TEST(PlacementCheckTest, ConstraintsAgainstNodes) {
  const ClusterNodeRecord gpu{"n1", {{"gpu", "a100"}, {"zone", ""}}, 3};
  const ClusterNodeRecord ssd{"n2", {{"disk", "ssd"}}, 3};
  // This node carries both labels but has 2 where the others have 3; the rows using it expect it
  // to be left out.
  const ClusterNodeRecord down{"n3", {{"gpu", "a100"}, {"disk", "ssd"}}, 2};
  struct Case {
    const char* name;
    std::vector<PlacementConstraint> constraints;
    std::vector<ClusterNodeRecord> nodes;
    const char* error;  // empty: accepted
  };
  // A label splits at its first '=', so "gpu=a=b" asks for key gpu with value a=b. An empty label
  // list is met by any active node, while an empty preferred list is met by none. With no
  // constraints at all, even an empty cluster is accepted.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, ""},
      {"no active node", {memory()}, {down}, "Placement constraint validation failed: No active nodes available in cluster"},
      {"bare key any value", {labels({"zone"})}, {gpu}, ""},
      {"key with empty value", {labels({"zone="})}, {gpu}, ""},
      {"key=value mismatch", {labels({"gpu=h100"})}, {gpu},
       "Placement constraint validation failed: No active nodes satisfy constraint: NodeLabels([\"gpu=h100\"])"},
      {"value with =", {labels({"gpu=a=b"})}, {ClusterNodeRecord{"x", {{"gpu", "a=b"}}, 3}}, ""},
      {"entries on different nodes", {labels({"gpu", "disk"})}, {gpu, ssd},
       "Placement constraint validation failed: No active nodes satisfy constraint: NodeLabels([\"gpu\", \"disk\"])"},
      {"inactive node does not count", {labels({"gpu", "disk"})}, {gpu, down},
       "Placement constraint validation failed: No active nodes satisfy constraint: NodeLabels([\"gpu\", \"disk\"])"},
      {"two constraints two nodes", {labels({"gpu"}), labels({"disk"})}, {ssd, gpu}, ""},
      {"empty label list", {labels({})}, {ssd}, ""},
      {"preferred", {preferred({"n9", "n2"})}, {gpu, ssd}, ""},
      {"preferred inactive", {preferred({"n3"})}, {gpu, down},
       "Placement constraint validation failed: No active nodes satisfy constraint: PreferredNodes([\"n3\"])"},
      {"preferred empty", {preferred({})}, {gpu},
       "Placement constraint validation failed: No active nodes satisfy constraint: PreferredNodes([])"},
      {"escaped in debug form", {labels({"a\"b"})}, {gpu},
       "Placement constraint validation failed: No active nodes satisfy constraint: NodeLabels([\"a\\\"b\"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_placement_constraints(c.constraints, c.nodes);
    if (*c.error == '\0') {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.error);
    // The order of the nodes never matters.
    auto reversed = c.nodes;
    std::ranges::reverse(reversed);
    // Accepted rows have left the loop by now, so a rejection is expected again with the nodes
    // reversed.
    EXPECT_EQ(validate_placement_constraints(c.constraints, reversed).has_value(), false);
  }
}

}  // namespace
}  // namespace kyr::host
