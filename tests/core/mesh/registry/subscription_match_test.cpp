/*
 * Runs a table of pattern and topic pairs through subscription_pattern_admits and compares each
 * answer. Trailing stars turn the pattern into a prefix; without one the whole topic must be
 * equal, and the dot means nothing special.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/mesh/registry/subscription_match.hpp"

namespace kyr::core::mesh::registry {
namespace {

TEST(SubscriptionPatternTest, CaseTable) {
  struct Case {
    std::string_view pattern;
    std::string_view topic;
    bool admits;
  };
  // "orders.*" is cut to the prefix "orders.", so the topic "orders." is admitted while "orders",
  // one character shorter, is not.
  const std::vector<Case> cases{
      {"orders.*", "orders.created", true},
      {"orders.created", "orders.created", true},
      {"*", "orders.created", true},
      {"**", "orders.created", true},
      {"", "", true},
      {"*", "", true},
      {"orders", "orders.created", false},
      {"orders.created.*", "orders.created", false},
      {"order*.created", "orders.created", false},  // an inner "*" is a plain character
      {"order*.created", "order*.created", true},
      {"orders.*", "orders.", true},
      {"orders.*", "orders", false},
      {"orders.**", "orders.x.y", true},  // every trailing "*" goes, then prefix
      {"", "orders", false},
      {"orders.created", "orders.created.x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subscription_pattern_admits(c.pattern, c.topic), c.admits) << c.pattern << " / " << c.topic;
  }
}

}  // namespace
}  // namespace kyr::core::mesh::registry
