/*
 * Tests the list of which modules may watch which others. Grants are stored per target module and
 * per instance that registered them, and is_allowed compares plain module names. A module may
 * watch itself whether or not anything is registered.
 */
#include "core/services/watch_acl.hpp"

#include <gtest/gtest.h>

#include "core/log/log_capture.hpp"

namespace kyr::core::services {
namespace {

TEST(WatchAclTest, GrantsAccumulateUntilUnregisteredAndMatchExactly) {
  log::ScopedLogCapture capture;
  ASSERT_TRUE(capture.ok());
  WatchAcl acl;
  // An empty list of watchers is accepted but grants nothing and writes no log event.
  acl.register_grants("billing", "billing@1/x", {});
  EXPECT_TRUE(capture.sink().events().empty());
  EXPECT_FALSE(acl.is_allowed("a", "billing"));
  EXPECT_TRUE(acl.is_allowed("billing", "billing"));
  EXPECT_TRUE(acl.is_allowed("nobody", "nobody"));

  acl.register_grants("billing", "billing@1/x", {"a", "b"});
  // A second registration by the same instance adds to the first instead of replacing it.
  acl.register_grants("billing", "billing@1/x", {"b", "Reader"});
  const auto registered = capture.sink().find("Registered watch grants");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->target, "kyr_core::services::watch_acl");
  EXPECT_EQ(registered->field("target_module")->text(), "billing");
  // The event found is that of the first call, so the list has "a" and "b" but no "Reader".
  EXPECT_EQ(registered->field("allowed")->text(), R"(["a", "b"])");

  struct Case {
    const char* watcher;
    const char* target;
    bool allowed;
  };
  const Case granted[] = {
      {"a", "billing", true},       {"b", "billing", true},      {"Reader", "billing", true},
      {"reader", "billing", false}, {"c", "billing", false},     {"a", "Billing", false},
      {"billing", "a", false},      {"a@1.0.0/x", "billing", false},
  };
  for (const auto& c : granted) EXPECT_EQ(acl.is_allowed(c.watcher, c.target), c.allowed) << c.watcher << " " << c.target;

  acl.unregister_grants("billing", "billing@1/x");
  EXPECT_EQ(capture.sink().find("Unregistered watch grants")->field("module")->text(), "billing");
  EXPECT_FALSE(acl.is_allowed("a", "billing"));
  EXPECT_TRUE(acl.is_allowed("billing", "billing"));
  // Nothing is left to remove, so the count below stays at one event.
  acl.unregister_grants("billing", "billing@1/x");
  EXPECT_EQ(capture.sink().count("Unregistered watch grants"), 1U);
}

// Two versions of a module loaded side by side (an upgrade): unloading the old one
// leaves the grants the new one gave.
TEST(WatchAclTest, EachInstanceTakesOnlyItsOwnGrantsAway) {
  WatchAcl acl;
  acl.register_grants("billing", "billing@1/x", {"a", "old"});
  // "a" is now granted by both instances, so it stays allowed until the second one is unregistered
  // too; "old" depends on the first alone.
  acl.register_grants("billing", "billing@2/y", {"a", "new"});
  acl.unregister_grants("billing", "billing@1/x");
  EXPECT_TRUE(acl.is_allowed("a", "billing"));
  EXPECT_TRUE(acl.is_allowed("new", "billing"));
  EXPECT_FALSE(acl.is_allowed("old", "billing"));
  acl.unregister_grants("billing", "billing@3/z");  // never registered: nothing changes
  EXPECT_TRUE(acl.is_allowed("new", "billing"));
  acl.unregister_grants("billing", "billing@2/y");
  EXPECT_FALSE(acl.is_allowed("a", "billing"));
}

}  // namespace
}  // namespace kyr::core::services
