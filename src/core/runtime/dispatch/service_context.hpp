#pragma once
// The record of one module's services that every service call reads. Built once by the
// runtime that loads the module, shared by handle and never changed afterwards, so calls
// from any thread may read it at the same time. Every handle is set (a module without a
// service's capability holds that service's no-op version); only `registry` may be null.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_bus/event_bus_service.hpp"
#include "core/message_bus/message_bus.hpp"
#include "core/registry/module_registry.hpp"
#include "core/services/assets.hpp"
#include "core/services/blob_store.hpp"
#include "core/services/kv_store.hpp"
#include "core/services/kv_watch_manager.hpp"
#include "core/services/local_store.hpp"
#include "core/services/watch_acl.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::dispatch {

struct ProcessServiceContext {
  ModuleId module_id;
  // The names the module declared, in order; the dispatch's own gates compare whole
  // entries byte for byte.
  std::vector<std::string> capabilities;
  std::shared_ptr<message_bus::ModuleMessageBus> message_bus;
  std::shared_ptr<EventBusService> event_bus;
  std::shared_ptr<services::KvStore> kv_store;
  std::shared_ptr<services::KvWatchManager> watch_manager;
  std::shared_ptr<services::WatchAcl> watch_acl;
  // Set when watch events are pushed to the module rather than polled.
  std::optional<services::KvPushSender> kv_push;
  std::shared_ptr<services::BlobStore> blob_store;
  std::shared_ptr<services::LocalStore> local_store;
  std::shared_ptr<services::AssetResolver> assets;
  std::shared_ptr<registry::ModuleRegistry> registry;

  [[nodiscard]] bool has_capability(std::string_view name) const {
    for (const auto& c : capabilities) {
      if (c == name) return true;
    }
    return false;
  }
};

// A native module's context: the same services plus the two executors. Calls run on the
// host's; the module's own is only handed to the module (the table's runtime handle).
struct NativeServiceContext {
  boost::asio::any_io_executor host_executor;
  boost::asio::any_io_executor module_executor;
  ProcessServiceContext services;
};

}  // namespace kyr::core::dispatch
