#pragma once
// A started run time and a fresh registry, with helpers that await registry operations
// from the test thread.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/registry/in_memory_registry.hpp"

namespace kyr::core::registry::testing {

inline ModuleId mid(std::string name, std::string version = "1.0.0", std::string instance = "i1") {
  return ModuleId{std::move(name), std::move(version), std::move(instance)};
}

inline ModuleCapabilities provides(std::vector<std::string> names, std::vector<std::string> needs = {}) {
  ModuleCapabilities caps;
  caps.provides = std::move(names);
  caps.requires_ = std::move(needs);
  return caps;
}

inline ModuleMetadata meta_for(const ModuleId& id) {
  ModuleMetadata m;
  m.name = id.name;
  m.version = id.version;
  return m;
}

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(runtime_.start().has_value()); }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return block_on(runtime_, std::move(work));
  }

  // Registers with metadata whose version is the id's version; fails the test on error.
  void add(const ModuleId& id, ModuleCapabilities caps) {
    auto r = run(registry_->register_module(id, std::move(caps), meta_for(id)));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  Runtime runtime_{RuntimeOptions{.worker_threads = 4, .max_blocking_threads = 2}};
  std::shared_ptr<InMemoryRegistry> registry_ = InMemoryRegistry::create();
};

}  // namespace kyr::core::registry::testing
