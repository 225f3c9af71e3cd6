/*
 * Lets the configuration resolver read schemas and deployment configuration from a shared module
 * registry, forwarding each lookup and reshaping its result.
 */
#include "core/runtime/registry_config_source.hpp"

namespace kyr::core::runtime {

namespace {

class RegistryConfigSource final : public config::ConfigSource {
 public:
  explicit RegistryConfigSource(std::shared_ptr<registry::ModuleRegistry> registry)
      : registry_(std::move(registry)) {}

  boost::asio::awaitable<ResultOf<std::optional<config::ConfigSchema>, std::string>> config_schema(
      std::string module_key) override {
    auto schema = co_await registry_->get_config_schema(std::move(module_key));
    // The resolver's interface carries errors as strings, so only the text of the registry's error
    // gets through.
    if (!schema) co_return fail(schema.error().to_string());
    co_return std::move(*schema);
  }

  // A failed lookup counts as no deployment configuration.
  boost::asio::awaitable<std::optional<DeploymentConfig>> deployment_config(std::string module_key) override {
    auto record = co_await registry_->get_deployment_config(std::move(module_key));
    // The order matters: `*record` may be read only once the lookup is known to have succeeded. A
    // lookup that succeeds but finds no record ends here too.
    if (!record || !*record) co_return std::nullopt;
    co_return std::move((*record)->deployment_config);
  }

 private:
  std::shared_ptr<registry::ModuleRegistry> registry_;
};

}  // namespace

std::shared_ptr<config::ConfigSource> registry_config_source(std::shared_ptr<registry::ModuleRegistry> registry) {
  return std::make_shared<RegistryConfigSource>(std::move(registry));
}

}  // namespace kyr::core::runtime
