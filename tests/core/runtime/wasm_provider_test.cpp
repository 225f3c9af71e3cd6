/*
 * Checks how a provider is wired when it is created: which services it builds for itself, which it
 * takes from the caller and which each module gets separately. No guest is loaded here; create()
 * runs the asynchronous factory to its end, and the tests then compare the addresses and settings
 * of what the provider exposes. The last test calls the module operations while the provider holds
 * no module.
 */
#include "core/runtime/wasm/wasm_runtime_provider.hpp"

#include <gtest/gtest.h>

#include "core/events/event_bus.hpp"
#include "core/log/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/services/in_memory_kv_store.hpp"

namespace kyr::core::runtime::wasm {
namespace {

namespace asio = boost::asio;

class WasmProviderTest : public core::testing::RuntimeFixture {
 protected:
  // Passes no key-value factory, so a test that needs its own limits calls
  // WasmRuntimeProvider::create directly. On failure it reports the error and returns null, which
  // callers check before going on.
  std::shared_ptr<WasmRuntimeProvider> create(WasmSecurityConfig config = {},
                                              std::shared_ptr<WasmHostServices> services = nullptr,
                                              std::shared_ptr<message_bus::MessageBus> bus = nullptr,
                                              std::shared_ptr<EventBusService> events = nullptr) {
    auto provider = run(WasmRuntimeProvider::create(config, std::move(services), std::move(bus), std::move(events)));
    // The streamed error() is evaluated only if the expectation fails, so it is not read from a
    // result that holds a provider.
    EXPECT_TRUE(provider.has_value()) << provider.error().to_string();
    return provider ? *provider : nullptr;
  }
};

TEST_F(WasmProviderTest, WithNothingGivenTheProviderIsSelfContained) {
  auto provider = create();
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->runtime_type(), RuntimeTarget::Wasm);
  // A new provider's counters equal a default-constructed record; the last test expects the same
  // again after shutdown.
  EXPECT_EQ(provider->stats(), RuntimeStats{});
  EXPECT_EQ(provider->event_bus(), nullptr);

  const auto& services = *provider->services();
  ASSERT_TRUE(services.message_bus && services.kv_store && services.log_service && services.asset_resolver);
  // The host-facing bus is the very bus of the services record.
  auto* bus = dynamic_cast<message_bus::AsyncMessageBus*>(provider->message_bus().get());
  ASSERT_NE(bus, nullptr);
  // Both sides are cast to the concrete class, so the comparison is between objects, whatever
  // interface each pointer has.
  EXPECT_EQ(bus, dynamic_cast<message_bus::AsyncMessageBus*>(services.message_bus.get()));
  EXPECT_EQ(bus->config(), message_bus::MessageBusConfig{});
  EXPECT_NE(dynamic_cast<registry::InMemoryRegistry*>(bus->registry().get()), nullptr);
  EXPECT_NE(dynamic_cast<services::InMemoryKvStore*>(services.kv_store.get()), nullptr);

  // The asset service belongs to no module and declares nothing.
  auto* assets = dynamic_cast<services::AssetService*>(services.asset_resolver.get());
  ASSERT_NE(assets, nullptr);
  EXPECT_EQ(assets->module_id().name, "wasm-runtime");
  EXPECT_EQ(assets->module_id().version, "1.0.0");
  // The instance is a UUID in text form: 32 hex digits and 4 dashes make 36 characters. Index 14
  // opens the third group (8 + 1 + 4 + 1) and holds the version digit, 4 for a random one.
  EXPECT_EQ(assets->module_id().instance.size(), 36U);
  EXPECT_EQ(assets->module_id().instance[14], '4');
  EXPECT_EQ(assets->bundle_root(), "/tmp/kyr_assets");
  EXPECT_TRUE(assets->declared().empty());
  // With an empty declared list, any name has to be refused.
  EXPECT_FALSE(assets->resolve_asset("anything"));

  // Two providers never share their private services.
  auto other = create();
  ASSERT_TRUE(other);
  EXPECT_NE(other->message_bus(), provider->message_bus());
  EXPECT_NE(other->services()->kv_store, provider->services()->kv_store);
}

// The given bus becomes the host-facing one, while the services record still gets a bus that the
// provider built itself, so the two must be different objects.
TEST_F(WasmProviderTest, AGivenBusTakesHandlersWhileTheServicesStayPrivate) {
  auto host_bus = run(message_bus::AsyncMessageBus::create(std::make_shared<registry::InMemoryRegistry>()));
  auto events = std::shared_ptr<EventBusService>(EventBus::make(nullptr, nullptr));
  auto provider = create({}, nullptr, host_bus, events);
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->message_bus(), host_bus);
  EXPECT_EQ(provider->event_bus(), events);
  auto* private_bus = dynamic_cast<message_bus::AsyncMessageBus*>(provider->services()->message_bus.get());
  ASSERT_NE(private_bus, nullptr);
  EXPECT_NE(private_bus, host_bus.get());

  // Given services are used as they are.
  auto services = std::make_shared<WasmHostServices>(*provider->services());
  auto second = create({}, services);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->services(), services);
  // No bus is passed this time, so the host-facing bus has to come from the given services: it is
  // the first provider's private one.
  EXPECT_EQ(dynamic_cast<message_bus::AsyncMessageBus*>(second->message_bus().get()), private_bus);
}

// Each module's store is a limited one of its own, never the provider's or another's.
TEST_F(WasmProviderTest, EachModuleGetsItsOwnLimitedKeyValueStore) {
  // Three different numbers, so that a limit ending up in the wrong place would show.
  auto limits = services::KvLimits{.write_rate = 3, .max_key_size = 10, .max_value_size = 20};
  auto made = run(WasmRuntimeProvider::create({}, nullptr, nullptr, nullptr, services::ScopedKvFactory(limits)));
  ASSERT_TRUE(made);
  auto provider = *made;
  EXPECT_EQ(provider->kv_factory().limits(), limits);
  const ModuleId a{"a", "1.0.0", "x"};
  auto first = provider->module_services(a);
  auto second = provider->module_services(ModuleId{"b", "1.0.0", "y"});
  // The module's store is a wrapper that applies the limits around an inner store; the cast fails
  // if the module was handed a bare store.
  auto* scoped = dynamic_cast<services::ScopedKv*>(first->kv_store.get());
  ASSERT_NE(scoped, nullptr);
  EXPECT_EQ(scoped->module_id(), a);
  EXPECT_EQ(scoped->max_key_size(), 10U);
  EXPECT_EQ(scoped->max_value_size(), 20U);
  // The write rate of 3 reaches the limiter as its capacity.
  EXPECT_EQ(scoped->write_limiter()->capacity(), 3U);
  EXPECT_NE(scoped->inner(), provider->services()->kv_store);
  EXPECT_NE(first->kv_store, second->kv_store);
  // Different wrappers could still share one store underneath, so the inner stores are compared as
  // well. The reference cast throws if the second store is not a ScopedKv.
  EXPECT_NE(scoped->inner(), dynamic_cast<services::ScopedKv&>(*second->kv_store).inner());
  // Everything else is the provider's.
  EXPECT_EQ(first->message_bus, provider->services()->message_bus);
  EXPECT_EQ(first->log_service, provider->services()->log_service);
  EXPECT_EQ(first->asset_resolver, provider->services()->asset_resolver);
}

TEST_F(WasmProviderTest, WithoutFuelTheEngineMetersNothing) {
  auto provider = create(WasmSecurityConfig{.fuel_metering = false});
  ASSERT_TRUE(provider);
  EXPECT_FALSE(provider->engine()->fuel_metering());
  EXPECT_FALSE(provider->config().fuel_metering);
  // Metering is on by default, so the missing metering above comes from the setting and not from
  // the engine.
  EXPECT_TRUE(create()->engine()->fuel_metering());
}

TEST_F(WasmProviderTest, OperationsOnAnEmptyProvider) {
  auto provider = create();
  ASSERT_TRUE(provider);
  log::ScopedLogCapture capture;
  auto unload = run(provider->unload_module(ModuleId{"echo", "1.0.0", "a"}));
  ASSERT_FALSE(unload);
  EXPECT_EQ(unload.error().to_string(), "Runtime error: Module not found: echo@1.0.0/a");

  // With no modules there is nothing to fail, so the call succeeds and still logs both its start
  // and its completion.
  EXPECT_TRUE(run(provider->on_ready_all({1, 2, 3})));
  EXPECT_TRUE(capture.sink().find("Invoking on_ready() on all WASM modules"));
  EXPECT_TRUE(capture.sink().find("All WASM modules on_ready completed successfully"));
  auto ready = run(provider->on_ready_module(ModuleId{"echo", "1.0.0", "a"}));
  ASSERT_FALSE(ready);
  // Worded differently from the unload error above, so the text alone tells which operation missed
  // the module.
  EXPECT_EQ(ready.error().to_string(), "Runtime error: Module not found for on_ready: echo@1.0.0/a");

  EXPECT_TRUE(run(provider->shutdown()));
  EXPECT_TRUE(capture.sink().find("WASM runtime provider shut down successfully"));
  EXPECT_EQ(provider->stats(), RuntimeStats{});
}

}  // namespace
}  // namespace kyr::core::runtime::wasm
