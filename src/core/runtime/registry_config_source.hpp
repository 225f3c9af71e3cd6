#pragma once
// The registry seen as the configuration resolver's source of schemas and deployments.
#include <memory>

#include "core/config/config_resolver.hpp"
#include "core/registry/module_registry.hpp"

namespace kyr::core::runtime {

[[nodiscard]] std::shared_ptr<config::ConfigSource> registry_config_source(
    std::shared_ptr<registry::ModuleRegistry> registry);

}  // namespace kyr::core::runtime
