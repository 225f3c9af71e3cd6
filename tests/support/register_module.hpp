/*
 * Fills a capabilities record and a metadata record from an id and two lists of names, leaves
 * their other fields at their defaults, and passes on the registry's own result, so a refused
 * registration reaches the caller as an error value.
 */
#pragma once
// Registers a test's module with a registry: what it provides and requires.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core/registry/module_registry.hpp"

namespace kyr::test {

inline boost::asio::awaitable<kyr::core::Result<void>> register_module(kyr::core::registry::ModuleRegistry& registry,
                                                                       kyr::core::ModuleId id,
                                                                       std::vector<std::string> provides,
                                                                       std::vector<std::string> requires_list) {
  kyr::core::registry::ModuleCapabilities caps;
  caps.provides = std::move(provides);
  caps.requires_ = std::move(requires_list);
  kyr::core::registry::ModuleMetadata metadata;
  // The name and version are copied while id is still whole; the last statement moves it away.
  metadata.name = id.name;
  metadata.version = id.version;
  co_return co_await registry.register_module(std::move(id), std::move(caps), std::move(metadata));
}

}  // namespace kyr::test
