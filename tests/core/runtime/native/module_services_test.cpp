#include "core/runtime/native/module_services.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/event_bus/noop_event_bus.hpp"
#include "core/message_bus/noop_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/services/noop_services.hpp"

namespace kyr::core::runtime::native {
namespace {

namespace fs = std::filesystem;

// Tells by dynamic cast whether the noop version was handed out. A null service gives false, so
// expecting true also rules out null.
template <class Noop, class T>
bool is_noop(const std::shared_ptr<T>& service) {
  return service != nullptr && std::dynamic_pointer_cast<Noop>(service) != nullptr;
}

// Leaves the registry, the blob store provider and the local store directory unset; a test that
// needs one sets it before the call.
ModuleServiceInputs inputs(std::vector<std::string> capabilities, std::string instance = "i1") {
  ModuleServiceInputs in;
  in.module_id = ModuleId{"svc", "1.0.0", std::move(instance)};
  in.capabilities = std::move(capabilities);
  in.kv_store = services::InMemoryKvStore::create();
  in.message_bus = message_bus::NoopMessageBus::create();  // stands for the real one; compared by address
  in.event_bus = std::make_shared<NoopEventBus>();
  in.bundle_dir = fs::temp_directory_path();
  return in;
}

TEST(ChooseModuleServicesTest, RealServiceOnlyForItsExactCapabilityTexts) {
  struct Case {
    std::vector<std::string> caps;
    bool kv, bus, events, assets;
  };
  // One capability of a family is enough: messaging.request alone brings the message bus. In the
  // last row a capital, a trailing blank and a missing suffix each keep the text from matching.
  const Case cases[] = {
      {{}, false, false, false, false},
      {{"messaging.request"}, false, true, false, false},
      {{"storage.write", "eventbus.subscribe", "assets.read"}, true, false, true, true},
      // Any other spelling grants nothing.
      {{"Storage.read", "messaging.send ", "assets"}, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.caps));
    auto in = inputs(c.caps);
    // These copies must be taken before the inputs are moved away; they are what the chosen
    // pointers are compared with.
    const auto kv = in.kv_store;
    const auto bus = in.message_bus;
    const auto events = in.event_bus;
    auto chosen = choose_module_services(std::move(in));
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    EXPECT_EQ(chosen->kv_store == kv, c.kv);
    EXPECT_EQ(chosen->message_bus == bus, c.bus);
    EXPECT_EQ(chosen->event_bus == events, c.events);
    EXPECT_EQ(is_noop<services::NoopAssetResolver>(chosen->assets), !c.assets);
    // No row asks for blob or local storage, so both must be noop throughout, and without
    // discovery the registry stays null.
    EXPECT_TRUE(is_noop<services::NoopBlobStore>(chosen->blob_store));
    EXPECT_TRUE(is_noop<services::NoopLocalStore>(chosen->local_store));
    EXPECT_EQ(chosen->registry, nullptr);
    // The texts are passed on as declared, including those that granted nothing.
    EXPECT_EQ(chosen->capabilities, c.caps);
  }
}

TEST(ChooseModuleServicesTest, BlobStoreFromTheProviderWhenOneIsSet) {
  // A capability without a provider behind it is no error: the module gets the noop store.
  auto without = choose_module_services(inputs({"blob_store.write"}));
  ASSERT_TRUE(without);
  EXPECT_TRUE(is_noop<services::NoopBlobStore>(without->blob_store));

  auto in = inputs({"blob_store.read"});
  // Filled by the provider, which shows that it was called and with which module id. It is
  // captured by reference and so has to outlive the call.
  std::optional<ModuleId> asked;
  in.blob_store_provider = [&](ModuleId id) -> std::shared_ptr<services::BlobStore> {
    asked = id;
    return nullptr;  // a provider with nothing to give still leaves the module a store
  };
  auto with = choose_module_services(std::move(in));
  ASSERT_TRUE(with);
  EXPECT_EQ(asked, (ModuleId{"svc", "1.0.0", "i1"}));
  EXPECT_NE(with->blob_store, nullptr);
}

// The store is the module version's, not an instance's: a later instance finds it.
TEST(ChooseModuleServicesTest, TwoInstancesOfOneVersionShareItsLocalStore) {
  const auto dir = fs::temp_directory_path() / fmt::format("kyr-native-ls-{}", ::getpid());
  for (const char* instance : {"i1", "i2"}) {
    auto in = inputs({"local_store.write"}, instance);
    in.local_store_dir = dir;
    // The chosen services are dropped at the end of each pass, so the second instance opens the
    // store after the first has let go of it.
    auto chosen = choose_module_services(std::move(in));
    ASSERT_TRUE(chosen) << chosen.error().to_string();
    EXPECT_FALSE(is_noop<services::NoopLocalStore>(chosen->local_store));
  }
  // The path is made of name and version only, so i1 and i2 meet in the same store.db and no file
  // carries an instance's name.
  EXPECT_TRUE(fs::exists(dir / "svc@1.0.0" / "store.db"));
  EXPECT_FALSE(fs::exists(dir / "svc@1.0.0" / "i1.db"));
  EXPECT_FALSE(fs::exists(dir / "svc@1.0.0" / "i2.db"));
  fs::remove_all(dir);

  // With no directory set, the capability still brings a working store and not the noop one.
  auto in_memory = choose_module_services(inputs({"local_store.read"}));
  ASSERT_TRUE(in_memory);
  EXPECT_FALSE(is_noop<services::NoopLocalStore>(in_memory->local_store));
}

TEST(ChooseModuleServicesTest, DiscoveryNeedsARegistry) {
  // Discovery has no noop fallback: without a registry the whole choice fails, unlike blob storage
  // without a provider.
  auto refused = choose_module_services(inputs({"discovery.query"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Initialization failed: Registry must be initialized before loading module 'svc@1.0.0/i1'. Module "
            "requires discovery capabilities but registry is not set. Ensure RuntimeMesh::initialize() completes "
            "before load_module().");
  // The other discovery capability brings the registry as well, once one is set.
  auto in = inputs({"discovery.register"});
  in.registry = registry::InMemoryRegistry::create();
  auto chosen = choose_module_services(std::move(in));
  ASSERT_TRUE(chosen);
  EXPECT_NE(chosen->registry, nullptr);
}

}  // namespace
}  // namespace kyr::core::runtime::native
