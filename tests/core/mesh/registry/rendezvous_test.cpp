// Rendezvous placement against digests computed by the b3sum tool, e.g.
//   printf 'calc@1.0.0/x:node-a' | b3sum    -> 8a0c317f8b738868...
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mesh/registry/rendezvous.hpp"

namespace kyr::core::mesh::registry {
namespace {

// These two ids differ in the instance alone, which shows that the instance takes part in the
// score.
const ModuleId kCalcX{"calc", "1.0.0", "x"};
const ModuleId kCalcY{"calc", "1.0.0", "y"};
const std::vector<std::string> kNodes{"node-a", "node-b", "node-c", "node-d"};

// Byte order matters: the digest bytes 8a 0c 31 7f 8b 73 88 68 must read as 0x8a0c317f8b738868.
// Read the other way round they would give 0x6888738b7f310c8a, and nodes could rank differently.
TEST(RendezvousTest, ScoresAreTheFirstEightDigestBytesBigEndian) {
  struct Case {
    ModuleId module;
    std::string node;
    std::uint64_t score;
  };
  // The last row has an empty id and an empty node, which still give a fixed score.
  const std::vector<Case> cases{
      {kCalcX, "node-a", 0x8a0c317f8b738868ULL}, {kCalcX, "node-b", 0xd3dbfd88ff6d086cULL},
      {kCalcX, "node-c", 0x52ceaa6c5efc8912ULL}, {kCalcX, "node-d", 0xa4fa40752e25bd56ULL},
      {kCalcY, "node-c", 0xc76ebdfb77281315ULL}, {ModuleId{"", "", ""}, "", 0xbe050618ea4f42daULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rendezvous_score(c.module, c.node), c.score) << c.module.to_string() << ":" << c.node;
  }
}

TEST(RendezvousTest, SelectionTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    ModuleId module;
    std::uint32_t k;
    V candidates;
    V expected;
  };
  // Rows for kCalcX follow from the scores above: node-b (0xd3...), node-d (0xa4...), node-a
  // (0x8a...), node-c (0x52...). k is an upper bound, so k = 9 with four candidates returns four.
  const std::vector<Case> cases{
      {"k = 0", kCalcX, 0, kNodes, {}},
      {"no candidates", kCalcX, 3, {}, {}},
      {"k = 1 takes the highest score", kCalcX, 1, kNodes, {"node-b"}},
      {"k = 2", kCalcX, 2, kNodes, {"node-b", "node-d"}},
      {"k > n gives every candidate by descending score", kCalcX, 9, kNodes, {"node-b", "node-d", "node-a", "node-c"}},
      {"input order does not matter", kCalcX, 4, {"node-c", "node-a", "node-d", "node-b"},
       {"node-b", "node-d", "node-a", "node-c"}},
      {"the instance is part of the key", kCalcY, 4, kNodes, {"node-c", "node-b", "node-a", "node-d"}},
      // A repeated candidate ties with itself: both copies are kept, in input order.
      {"ties keep input order", kCalcX, 3, {"node-a", "node-c", "node-a"}, {"node-a", "node-a", "node-c"}},
  };
  for (const auto& c : cases) {
    // Compares whole vectors, so the order of the nodes is checked as well as the choice.
    EXPECT_EQ(rendezvous_select_nodes(c.module, c.k, c.candidates), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kyr::core::mesh::registry
