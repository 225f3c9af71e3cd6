/*
 * Checks the bus that stands in when messaging has not been declared: calls that would send, route
 * or register are refused with one fixed text telling the user what to add to the manifest, while
 * statistics, shutdown and cleanup succeed with empty results.
 */
#include "core/message_bus/noop_message_bus.hpp"

#include <gtest/gtest.h>

#include "core/services/noop_refusal.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::message_bus {
namespace {

// Reduces results of different value types to their error, so that all refusals fit in one table.
// A success becomes nullopt, which the loop reports as a failure.
template <class T>
std::optional<CoreError> error_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

class NoopMessageBusTest : public core::testing::RuntimeFixture {
 protected:
  NoopMessageBus bus_;
  const ModuleId id_{"m", "1.0.0", "a"};
};

TEST_F(NoopMessageBusTest, SendingAndRegisteringAreRefusedTheRestSucceeds) {
  const std::string refusal =
      "Capability not declared: message_bus. Add to [capabilities] in kyr.tarn:\n[capabilities]\n"
      "messaging.send = true\nmessaging.request = true";
  // The sender is moved into the refused call below, so once that call has ended the receiver can
  // tell whether the bus held on to it.
  auto [tx, rx] = bounded_channel<HandlerEnvelope>(1);
  const std::pair<const char*, std::optional<CoreError>> refused[] = {
      {"send_message", error_of(run(bus_.send_message(id_, MessageTarget::service("s"), BusMessage{})))},
      {"send_request",
       error_of(run(bus_.send_request(id_, MessageTarget::service("s"), BusMessage{}, Duration{1, 0})))},
      {"register_handler", error_of(run(bus_.register_handler(id_, std::move(tx))))},
      {"send_broadcast", error_of(run(bus_.send_broadcast(id_, "s", BusMessage{})))},
      {"route_zero_copy", error_of(run(bus_.route_zero_copy(id_, nullptr)))},
  };
  for (const auto& [name, error] : refused) {
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error->kind(), CoreError::Kind::CapabilityNotDeclared) << name;
    EXPECT_EQ(error->to_string(), refusal) << name;
  }
  // The handler channel's only sender was released, not kept.
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::Closed);
  EXPECT_EQ(run(bus_.get_stats()), MessageBusStats{});
  EXPECT_EQ(bus_.stats(), MessageBusStats{});
  EXPECT_TRUE(run(bus_.shutdown()));
  auto removed = run(bus_.cleanup_module_endpoints(id_));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0U);
}

}  // namespace
}  // namespace kyr::core::message_bus
