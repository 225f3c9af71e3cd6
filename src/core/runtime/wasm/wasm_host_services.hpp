#pragma once
// The services a module's host functions reach: the bus as the module sees it, the
// key/value store, the log service and the module's asset resolver.
#include <memory>

#include "core/message_bus/message_bus.hpp"
#include "core/services/assets.hpp"
#include "core/services/kv_store.hpp"
#include "core/services/log_service.hpp"

namespace kyr::core::runtime::wasm {

struct WasmHostServices {
  std::shared_ptr<message_bus::ModuleMessageBus> message_bus;
  std::shared_ptr<services::KvStore> kv_store;
  std::shared_ptr<services::LogService> log_service;
  std::shared_ptr<services::AssetResolver> asset_resolver;
};

}  // namespace kyr::core::runtime::wasm
