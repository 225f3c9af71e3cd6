#pragma once
// Registers a benchmark's module with the in-memory registry: what it provides and requires.
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/registry/in_memory_registry.hpp"

namespace kyr::bench {

inline void register_module(core::Runtime& runtime, core::registry::InMemoryRegistry& registry,
                            const core::ModuleId& id, std::vector<std::string> provides,
                            std::vector<std::string> requires_list) {
  core::registry::ModuleCapabilities caps;
  caps.provides = std::move(provides);
  caps.requires_ = std::move(requires_list);
  core::registry::ModuleMetadata metadata;
  metadata.name = id.name;
  metadata.version = id.version;
  (void)core::block_on(runtime, registry.register_module(id, caps, metadata));
}

}  // namespace kyr::bench
