/*
 * Runs a real bus with an echo module behind it and checks the wrapper through which one module
 * uses that bus. The wrapper puts in the module's own id as sender, charges four sending
 * operations to a token bucket, and refuses to act for other modules or stop the shared bus. Time
 * for the bucket comes from a clock that moves only when a test advances it, so token counts are
 * exact.
 */
#include "core/message_bus/scoped_message_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/log/log_capture.hpp"
#include "core/message_bus/bus_harness.hpp"

namespace kyr::core::message_bus {
namespace {

using testing::BusFixture;
using testing::millis;
using testing::text_message;

// A clock the test moves by hand.
struct ManualClock {
  // Shared so that the function handed to a rate limiter sees later advances: clock() captures the
  // pointer, not the number. The count is in nanoseconds, so it starts at 1000 seconds.
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000'000);
  RateLimiter::Clock clock() const {
    return [now = now] { return now->load(); };
  }
  void advance(std::chrono::nanoseconds by) const { now->fetch_add(static_cast<std::uint64_t>(by.count())); }
};

class ScopedMessageBusTest : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    // self and peer declare the echo capability and echo provides it, so both may send to that
    // service.
    self_ = add_module("self", {}, {"echo"});
    echo_ = add_module("echo", {"echo"}, {});
    peer_ = add_module("peer", {}, {"echo"});
    handler_ = serve(echo_);
  }
  // Builds a new limiter on every call, so two wrappers never share a budget, even for one id.
  // They do share the bus and the manual clock.
  std::shared_ptr<ScopedMessageBus> scoped(const ModuleId& id) {
    return std::make_shared<ScopedMessageBus>(id, bus_, RateLimiter::create(kModuleMessageRate, clock_.clock()));
  }

  ManualClock clock_;
  ModuleId self_;
  ModuleId echo_;
  ModuleId peer_;
  std::shared_ptr<testing::TestHandler> handler_;
};

TEST_F(ScopedMessageBusTest, AModuleAlwaysSendsAsItself) {
  auto bus = scoped(self_);
  // Equal to the id of the registered echo module, so the claimed sender is one that really
  // exists.
  const ModuleId impostor{"echo", "1.0.0", "i1"};
  ASSERT_TRUE(run(bus->send_message(impostor, MessageTarget::service("echo"), text_message("m"))));
  ASSERT_TRUE(run(bus->send_request(impostor, MessageTarget::service("echo"), text_message("r"), millis(2000))));
  ASSERT_TRUE(run(bus->send_broadcast(impostor, "echo", text_message("b"))));
  // One-way sends can finish before the handler has run; without this wait the loop below might
  // check fewer than three messages.
  ASSERT_TRUE(handler_->wait_for(3));
  for (const auto& seen : handler_->seen()) EXPECT_EQ(seen.sender, self_) << seen.topic;
}

TEST_F(ScopedMessageBusTest, AThousandOperationsPassThenTheModuleIsRefusedUntilTheBucketRefills) {
  auto bus = scoped(self_);
  const auto target = MessageTarget::service("echo");
  for (int i = 0; i < 1000; ++i) {
    // The four limited operations draw on one budget.
    Result<void> outcome;
    // Gives each operation 250 of the 1000 turns. The requests and broadcasts return other result
    // types, so only their error is carried into outcome.
    switch (i % 4) {
      case 0: outcome = run(bus->send_message(self_, target, text_message("m"))); break;
      case 1: {
        auto r = run(bus->send_request(self_, target, text_message("r"), millis(2000)));
        if (!r) outcome = fail(r.error());
        break;
      }
      case 2: {
        auto r = run(bus->send_broadcast(self_, "echo", text_message("b")));
        if (!r) outcome = fail(r.error());
        break;
      }
      default: {
        // Refused by the bus itself, but only after the token was taken.
        auto r = run(bus->route_zero_copy(self_, std::make_shared<const std::vector<std::uint8_t>>()));
        (void)r;
        break;
      }
    }
    ASSERT_TRUE(outcome) << i << ": " << outcome.error().to_string();
  }
  // Starts after the thousand accepted operations, so the count of 4 below covers just the four
  // refusals, one log line for each.
  log::ScopedLogCapture capture;
  const std::string refusal = "Runtime error: Rate limit exceeded for module self@1.0.0/i1";
  auto refused = run(bus->send_message(self_, target, text_message("m")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), refusal);
  auto refused_request = run(bus->send_request(self_, target, text_message("r"), millis(60000)));
  EXPECT_EQ(refused_request.error().to_string(), refusal);
  EXPECT_EQ(run(bus->send_broadcast(self_, "echo", text_message("b"))).error().to_string(), refusal);
  EXPECT_EQ(run(bus->route_zero_copy(self_, std::make_shared<const std::vector<std::uint8_t>>())).error().to_string(),
            refusal);
  auto line = capture.sink().find("Rate limit exceeded");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->target, "kyr_core::message_bus::scoped");
  EXPECT_EQ(line->field("module_id")->text(), "self@1.0.0/i1");
  EXPECT_EQ(capture.sink().count("Rate limit exceeded"), 4U);

  // The operations that reach no other module are never limited.
  EXPECT_TRUE(run(bus->get_stats()).messages_sent > 0);
  EXPECT_TRUE(bus->stats().messages_sent > 0);
  // The bucket is still empty here, as the clock has not moved, so success shows that these calls
  // take no token.
  EXPECT_TRUE(run(bus->cleanup_module_endpoints(self_)));
  auto [tx, rx] = bounded_channel<HandlerEnvelope>(4);
  EXPECT_TRUE(run(bus->register_handler(self_, std::move(tx))));

  // Another module has a budget of its own.
  auto other = scoped(peer_);
  // Uses the same clock and bus as the exhausted wrapper, but its own full bucket.
  EXPECT_TRUE(run(other->send_message(peer_, target, text_message("m"))));

  // One millisecond refills exactly one token: the first send spends it and the second is refused.
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(run(bus->send_message(self_, target, text_message("m"))));
  EXPECT_FALSE(run(bus->send_message(self_, target, text_message("m"))));
}

TEST_F(ScopedMessageBusTest, AModuleCannotActForAnotherOrStopTheSharedBus) {
  auto bus = scoped(self_);
  auto [tx, rx] = bounded_channel<HandlerEnvelope>(4);
  auto registered = run(bus->register_handler(echo_, std::move(tx)));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().to_string(),
            "Permission denied: module self@1.0.0/i1 cannot register a handler for module echo@1.0.0/i1");
  EXPECT_EQ(registered.error().kind(), CoreError::Kind::PermissionDenied);

  // Put into the registry directly, so there is something of echo's that a wrongly allowed cleanup
  // would remove.
  bus_->endpoint_registry()->insert(testing::endpoint_record("ep", echo_));
  auto cleaned = run(bus->cleanup_module_endpoints(echo_));
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().to_string(),
            "Permission denied: module self@1.0.0/i1 cannot clean up the endpoints of module echo@1.0.0/i1");
  EXPECT_TRUE(bus_->endpoint_registry()->find("ep").has_value());

  // Shutdown through the wrapper reports success yet leaves the shared bus running.
  EXPECT_TRUE(run(bus->shutdown()));
  EXPECT_FALSE(bus_->is_shut_down());
  // An answer also shows that the refused registration did not replace echo's handler, since
  // nothing reads rx in this test.
  auto answer = run(bus->send_request(self_, MessageTarget::service("echo"), text_message("r"), millis(2000)));
  EXPECT_TRUE(answer) << answer.error().to_string();
}

}  // namespace
}  // namespace kyr::core::message_bus
