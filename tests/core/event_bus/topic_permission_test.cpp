#include "core/event_bus/topic_permission.hpp"

#include <gtest/gtest.h>

namespace kyr::core {
namespace {

RequestContext permission_caller(std::string name, std::vector<std::string> caps) {
  return RequestContext::make(ModuleId{std::move(name), "1.0.0", "i1"}, std::move(caps), "req");
}

TEST(TopicPermissionTest, ReservedPrefixesAdmitTheirCapabilitiesOnly) {
  struct Case {
    std::vector<std::string> caps;
    std::string_view topic;
    std::string_view refusal;  // empty: admitted
  };
  const Case cases[] = {
      {{}, "system", ""},
      {{}, "module", ""},
      {{}, "sys", ""},
      {{}, "sys.", "Topic 'sys.' requires rbac.admin capability"},
      {{}, "sys.endpoints.removed", "Topic 'sys.endpoints.removed' requires rbac.admin capability"},
      {{"rbac.operator"}, "sys.module.unloaded", "Topic 'sys.module.unloaded' requires rbac.admin capability"},
      {{"rbac.admin"}, "sys.module.unloaded", ""},
      {{}, "Sys.x", ""},
      {{}, "System.x", ""},
      {{}, "MODULE.x", ""},
      {{}, "modules.x", ""},
      {{}, "systems.x", ""},
      {{}, "system.x", "Topic 'system.x' requires rbac.admin capability"},
      {{"rbac.operator"}, "system.x", "Topic 'system.x' requires rbac.admin capability"},
      {{"rbac.admin"}, "system.x", ""},
      {{}, "security.audit", "Topic 'security.audit' requires rbac.operator or rbac.admin capability"},
      {{"rbac.operator"}, "security.audit", ""},
      {{"rbac.admin"}, "security.audit", ""},
      {{"rbac.admin.x"}, "security.audit", "Topic 'security.audit' requires rbac.operator or rbac.admin capability"},
      {{}, "module.alpha.events", ""},
      {{}, "module.alpha", ""},
      {{}, "module.beta.events",
       "Topic 'module.beta.events' requires ownership of module 'beta' or rbac.admin capability"},
      {{}, "module.", "Topic 'module.' requires ownership of module '' or rbac.admin capability"},
      {{}, "module..", "Topic 'module..' requires ownership of module '' or rbac.admin capability"},
      {{"rbac.admin"}, "module.beta.x", ""},
  };
  for (const auto& c : cases) {
    const auto r = check_topic_permission(permission_caller("alpha", c.caps), c.topic);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << c.topic;
    } else {
      ASSERT_FALSE(r.has_value()) << c.topic;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::PermissionDenied) << c.topic;
      EXPECT_EQ(r.error().text(), c.refusal) << c.topic;
    }
  }
}

}  // namespace
}  // namespace kyr::core
