#include "core/endpoints/in_memory_endpoint_registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kyr::core::endpoints {
namespace {

EndpointRecord record(std::string id, ModuleId owner) {
  EndpointRecord r;
  r.endpoint_id = std::move(id);
  r.owner = std::move(owner);
  r.registered_at = std::chrono::steady_clock::now();
  return r;
}

TEST(InMemoryEndpointRegistryTest, ExpiredEndpointsReadAsAbsent) {
  InMemoryEndpointRegistry registry;
  const ModuleId owner{"o", "1", "a"};
  registry.insert(record("live", owner));
  auto old = record("old", owner);
  old.registered_at -= std::chrono::seconds(5);
  old.ttl = std::chrono::seconds(5);
  registry.insert(old);
  auto future = record("future", owner);
  future.registered_at += std::chrono::hours(1);  // a clock reading before it counts as no time elapsed
  future.ttl = std::chrono::seconds(1);
  registry.insert(future);

  EXPECT_TRUE(registry.find("live").has_value());
  EXPECT_FALSE(registry.find("old").has_value());
  EXPECT_TRUE(registry.find("future").has_value());
  EXPECT_FALSE(registry.find("never").has_value());
  EXPECT_EQ(registry.endpoint_count(), 3U);
}

TEST(InMemoryEndpointRegistryTest, RemovalByOwnerTakesOnlyItsOwnAndPublishesEach) {
  InMemoryEndpointRegistry registry;
  const ModuleId owner{"o", "1", "a"};
  const ModuleId other{"o", "1", "b"};
  std::vector<std::string> published;
  registry.set_event_hook([&](std::string_view topic, const std::string& id, std::string_view reason) {
    published.push_back(fmt::format("{}|{}|{}", topic, id, reason));
  });
  registry.insert(record("e1", owner));
  registry.insert(record("e2", owner));
  registry.insert(record("e3", other));
  // The same id registered again by another owner belongs to that owner only.
  registry.insert(record("e2", other));

  EXPECT_EQ(registry.remove_owner_endpoints(owner), std::vector<std::string>{"e1"});
  EXPECT_EQ(published, std::vector<std::string>{"sys.endpoints.removed|e1|owner_unloaded"});
  EXPECT_TRUE(registry.find("e2").has_value());
  EXPECT_EQ(registry.endpoint_count(), 2U);
  EXPECT_TRUE(registry.remove_owner_endpoints(owner).empty());
  EXPECT_EQ(registry.remove_owner_endpoints(other), (std::vector<std::string>{"e2", "e3"}));
  EXPECT_EQ(registry.endpoint_count(), 0U);

  registry.set_event_hook({});
  registry.insert(record("e4", owner));
  EXPECT_EQ(registry.remove_owner_endpoints(owner).size(), 1U);
  EXPECT_EQ(published.size(), 3U);
}

}  // namespace
}  // namespace kyr::core::endpoints
