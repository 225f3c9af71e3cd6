// Zero-copy routing through the bus: provider choice, capability, queue and cache.
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "core/message_bus/bus_harness.hpp"

namespace kyr::core::message_bus {
namespace {

using testing::BusFixture;

// An encoded ServiceRequest-shaped root naming `service` in pointer 1.
SharedBytes request_for(std::string_view service) {
  capnp::MallocMessageBuilder builder;
  // One data word and three pointers are set aside. Only pointers 0 and 1 are filled, so pointer 2
  // stays null and the data word zero.
  auto root = builder.getRoot<capnp::AnyPointer>().initAsAnyStruct(1, 3);
  root.getPointerSection()[0].setAs<capnp::Text>("body");
  root.getPointerSection()[1].setAs<capnp::Text>(std::string(service));
  // The flat array holds the segment table followed by the segments, so its bytes can be read back
  // as a whole message. They are copied into the shared vector because the array ends with this
  // call.
  auto words = capnp::messageToFlatArray(builder);
  auto bytes = words.asBytes();
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

class BusZeroCopyTest : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    sender_ = add_module("sender", {}, {"store.*"});
  }
  Result<void> route(SharedBytes request) { return run(bus_->route_zero_copy(sender_, std::move(request))); }
  ModuleId sender_;
};

TEST_F(BusZeroCopyTest, TheFirstProviderGetsTheCallersVeryBuffer) {
  auto first = serve(add_module("a", {"store.get"}, {}));
  auto second = serve(add_module("b", {"store.get"}, {}));
  const auto providers = *run(registry_->find_providers("store.get"));
  auto request = request_for("store.get");
  ASSERT_TRUE(route(request));
  ASSERT_TRUE(route(request));
  // Which provider counts as first is read from the registry's own answer, so the test does not
  // rely on that order matching the order of registration.
  auto& chosen = providers.front().name == "a" ? first : second;
  ASSERT_TRUE(chosen->wait_for(2));
  for (const auto& seen : chosen->seen()) {
    EXPECT_EQ(seen.payload.get(), request.get());
    EXPECT_EQ(seen.topic, "store.get");
    EXPECT_EQ(seen.sender, sender_);
  }
  EXPECT_EQ((providers.front().name == "a" ? second : first)->count(), 0U);
  // One registry query for both routes.
  EXPECT_EQ(registry_->find_providers_calls.load(), 2);  // the test's own and the bus's
  auto stats = bus_->stats();
  // The first route fills the provider cache and the second hits it, yet the capability is checked
  // on both.
  EXPECT_EQ(stats.provider_cache_hits, 1U);
  EXPECT_EQ(stats.capability_checks, 2U);
  EXPECT_EQ(stats.messages_sent, 2U);
}

TEST_F(BusZeroCopyTest, FailuresAfterReadingTheNameHaveExactTexts) {
  const auto gone = add_module("a", {"store.put"}, {});
  add_module("c", {"secret"}, {});
  // With the handler of `a` marked as disconnected in the queue, store.put gets through the
  // provider lookup and the capability check and fails only when it is queued.
  bus_->queue().disconnected_handlers()->insert(gone, true);
  struct Case {
    std::string service;
    std::string error;
    std::uint64_t checks;
    std::uint64_t denials;
  };
  // The counters tell how far a route got: without a provider it ends before the capability check,
  // 'secret' is checked and denied, store.put is checked and admitted.
  const Case cases[] = {
      {"store.none", "Registry error: No provider for service: store.none", 0, 0},
      {"secret", "Capability violation in sender@1.0.0/i1: requested 'secret', declared [\"store.*\"]", 1, 1},
      {"store.put", "Runtime error: Backpressure: handler a@1.0.0/i1 disconnected", 1, 0},
  };
  for (const auto& c : cases) {
    // The bus counts across all cases, so each case is judged by the difference it makes.
    const auto before = bus_->stats();
    auto routed = route(request_for(c.service));
    ASSERT_FALSE(routed) << c.service;
    EXPECT_EQ(routed.error().to_string(), c.error);
    const auto after = bus_->stats();
    EXPECT_EQ(after.capability_checks - before.capability_checks, c.checks) << c.service;
    EXPECT_EQ(after.capability_denials - before.capability_denials, c.denials) << c.service;
  }
  auto empty = route(std::make_shared<const std::vector<std::uint8_t>>());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().to_string().starts_with("Runtime error: Invalid Cap'n Proto message: "))
      << empty.error().to_string();
  EXPECT_EQ(bus_->stats().messages_sent, 0U);
}

}  // namespace
}  // namespace kyr::core::message_bus
