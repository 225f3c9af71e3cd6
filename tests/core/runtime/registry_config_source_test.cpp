/*
 * Stores a schema and a deployment config in an in-memory registry, then resolves a module's
 * configuration through registry_config_source to show that both are found by name and version. A
 * version never stored must give a validation error.
 */
#include "core/runtime/registry_config_source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/registry/in_memory_registry.hpp"
#include "core/services/in_memory_kv_store.hpp"

namespace kyr::core::runtime {
namespace {

// Runs one coroutine to its end on the calling thread. run() returns once no work is left, so
// get() finds the result ready, or rethrows what the coroutine threw.
template <class T>
T drive(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(RegistryConfigSourceTest, ResolvesFromTheRegistrysSchemaAndDeployment) {
  auto registry = registry::InMemoryRegistry::create();
  config::ConfigFieldSchema port;
  port.field_type = "u16";
  port.required = true;
  ASSERT_TRUE(drive(registry->store_config_schema("reg:2.0.0", config::ConfigSchema{{"port", port}})));
  registry::DeploymentRecord record;
  record.deployment_config.cluster_config = {{"port", ConfigValue{ConfigValue::Variant(std::uint16_t{8443})}}};
  ASSERT_TRUE(drive(registry->store_deployment_config("reg:2.0.0", record)));

  config::RuntimeConfigResolver resolver;
  resolver.registry = registry_config_source(registry);
  resolver.kv_store = services::InMemoryKvStore::create();
  // The records were stored under "reg:2.0.0"; the id's third part, "a", plays no part in that
  // key.
  auto resolved = drive(config::resolve_config(resolver, ModuleId{"reg", "2.0.0", "a"}));
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_EQ(resolved->value("port", nlohmann::ordered_json()), 8443);

  // The same resolver is used, so only the version differs.
  auto missing = drive(config::resolve_config(resolver, ModuleId{"reg", "3.0.0", "a"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Configuration validation failed for key 'schema': Schema not found for module reg:3.0.0");
}

}  // namespace
}  // namespace kyr::core::runtime
