/*
 * Pins the debug text of message targets by comparing whole strings, so a change in spacing, field
 * order or quoting fails.
 */
#include <gtest/gtest.h>

#include "core/types/message_target.hpp"

namespace kyr::core {
namespace {

TEST(MessageTarget, DebugForms) {
  // A quote inside the text comes out escaped with a backslash, while * is left alone.
  const std::pair<MessageTarget, std::string> cases[] = {
      {MessageTarget::service("calc"), R"(Service("calc"))"},
      {MessageTarget::module(ModuleId{"a", "1.0.0", "x"}),
       R"(Module(ModuleId { name: "a", version: "1.0.0", instance: "x" }))"},
      {MessageTarget::broadcast("kv.\"*"), R"(Broadcast("kv.\"*"))"},
      {MessageTarget::reply(), "Reply"},
      {MessageTarget::dynamic_endpoint("m.endpoints.1"), R"(DynamicEndpoint { endpoint_id: "m.endpoints.1" })"},
  };
  for (const auto& [target, text] : cases) EXPECT_EQ(target.debug_string(), text);
}

}  // namespace
}  // namespace kyr::core
