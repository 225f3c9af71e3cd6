#include "core/event_bus/noop_event_bus.hpp"

#include <gtest/gtest.h>

#include "support/runtime_fixture.hpp"

namespace kyr::core {
namespace {

class NoopEventBusTest : public testing::RuntimeFixture {};

TEST_F(NoopEventBusTest, EveryCallIsRefusedWithTheEventBusText) {
  auto noop = std::make_shared<NoopEventBus>();
  const auto c = RequestContext::make(ModuleId{"m", "1", "i"}, {"eventbus.subscribe", "rbac.admin"}, "r");
  auto [tx, rx] = bounded_channel<Event>(1);
  const std::vector<CoreError> errors = {
      run(noop->subscribe(c, "a", EventHandler{std::move(tx)})).error(),
      run(noop->unsubscribe(c, SubscriptionId::new_v4())).error(),
      run(noop->list_subscriptions(c)).error(),
  };
  for (const auto& e : errors) {
    EXPECT_EQ(e.kind(), CoreError::Kind::CapabilityNotDeclared);
    EXPECT_EQ(e.text(), noop_refusal_text(NoopService::EventBus));
  }
  // The handler's channel was released with the refused call.
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Closed);
}

}  // namespace
}  // namespace kyr::core
