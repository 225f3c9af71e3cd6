// What a module's capability list becomes with the operators' grants and revokes.
#include "core/events/operator_grants.hpp"

#include <gtest/gtest.h>

namespace kyr::core {
namespace {

using Names = std::vector<std::string>;

// Each case sets a module-wide row and a row for version 1.0.0, then compares the resulting list.
TEST(OperatorGrants, ReservedNamesCountOnlyWhenGrantedAndRowsApplyInOrder) {
  struct Case {
    std::string what;
    std::optional<OperatorGrant> module_wide;
    std::optional<OperatorGrant> version_row;
    Names declared;
    Names expected;
  };
  // Passed in as the current time, so expiry is exact: a row that expires at 1000 no longer
  // counts, and one that expires at 1001 does.
  constexpr std::int64_t kNow = 1000;
  // The reserved match ends at the dot: "rbac" and "rbac.admin" are dropped, while "rbacx.admin"
  // stays.
  const std::vector<Case> cases = {
      {"declared reserved names are dropped", {}, {}, {"eventbus.publish", "rbac.admin", "rbac"},
       {"eventbus.publish"}},
      {"a look-alike namespace is kept", {}, {}, {"rbacx.admin"}, {"rbacx.admin"}},
      {"a grant adds, once", OperatorGrant{{"rbac.admin", "eventbus.publish"}, {}, {}}, {}, {"eventbus.publish"},
       {"eventbus.publish", "rbac.admin"}},
      {"a revoke removes a declared name", OperatorGrant{{}, {"eventbus.publish"}, {}}, {},
       {"eventbus.publish", "eventbus.subscribe"}, {"eventbus.subscribe"}},
      {"the version's row comes last", OperatorGrant{{"rbac.admin"}, {}, {}}, OperatorGrant{{}, {"rbac.admin"}, {}},
       {"eventbus.subscribe"}, {"eventbus.subscribe"}},
      {"an expired row counts for nothing", OperatorGrant{{"rbac.admin"}, {}, kNow}, {}, {"eventbus.subscribe"},
       {"eventbus.subscribe"}},
      {"a row not yet expired counts", OperatorGrant{{"rbac.admin"}, {}, kNow + 1}, {}, {"eventbus.subscribe"},
       {"eventbus.subscribe", "rbac.admin"}},
  };
  const ModuleId module{"listener", "1.0.0", "i"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OperatorGrants grants;
    grants.set("listener", std::nullopt, c.module_wide);
    grants.set("listener", std::string("1.0.0"), c.version_row);
    // Another module's and another version's rows never count.
    grants.set("other", std::nullopt, OperatorGrant{{"rbac.operator"}, {}, {}});
    // No expected list contains rbac.operator, so either foreign row would show if it were
    // applied.
    grants.set("listener", std::string("2.0.0"), OperatorGrant{{"rbac.operator"}, {}, {}});
    // Compares order as well: declared names first, then the granted ones.
    EXPECT_EQ(grants.effective(module, c.declared, kNow), c.expected);
  }
}

TEST(OperatorGrants, AnOvertakenReadLeavesTheNewerRows) {
  OperatorGrants grants;
  // Tickets order the reads by when they began, and the two results below arrive the other way
  // round.
  const auto older = grants.next_ticket();
  const auto newer = grants.next_ticket();
  grants.replace_module("m", {{std::nullopt, OperatorGrant{{}, {"eventbus.publish"}, {}}}}, newer);
  grants.replace_module("m", {{std::nullopt, OperatorGrant{{"rbac.admin"}, {}, {}}}}, older);
  const ModuleId module{"m", "1.0.0", "i"};
  // Had the older rows won, the list would be eventbus.publish and rbac.admin instead of empty.
  EXPECT_EQ(grants.effective(module, Names{"eventbus.publish"}, 0), Names{});
  // Takes no module, so a row held for any module is enough to make it false, even for an empty
  // list.
  EXPECT_FALSE(grants.leaves_unchanged(Names{}));
  // An empty set with a later ticket removes the module's rows.
  grants.replace_module("m", {}, grants.next_ticket());
  EXPECT_TRUE(grants.leaves_unchanged(Names{"eventbus.publish"}));
  // Still false without any rows, because a declared reserved name would be dropped.
  EXPECT_FALSE(grants.leaves_unchanged(Names{"rbac.admin"}));
}

}  // namespace
}  // namespace kyr::core
