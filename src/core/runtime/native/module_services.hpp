#pragma once
// Which services a native module receives: the real one when its capability list holds
// one of the service's capability texts (whole, case-sensitive), otherwise the no-op one.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/runtime/dispatch/service_context.hpp"
#include "core/security/value_encryption.hpp"

namespace kyr::core::runtime::native {

using BlobStoreProvider = std::function<std::shared_ptr<services::BlobStore>(ModuleId)>;

// What the load has made before the choice.
struct ModuleServiceInputs {
  ModuleId module_id;
  std::vector<std::string> capabilities;  // normalised
  std::shared_ptr<services::KvStore> kv_store;
  std::shared_ptr<message_bus::ModuleMessageBus> message_bus;
  std::shared_ptr<EventBusService> event_bus;
  // Where the module's files lie and the asset paths its manifest declares.
  std::filesystem::path bundle_dir;
  std::unordered_set<std::string> declared_assets;
  BlobStoreProvider blob_store_provider;  // may be empty
  std::optional<std::filesystem::path> local_store_dir;
  security::ValueKey local_store_key{};
  std::shared_ptr<registry::ModuleRegistry> registry;  // may be null
  std::shared_ptr<services::WatchAcl> watch_acl;
};

// Every service handle set; `registry` only with a discovery capability; the watch
// manager is left to the module thread, whose executor it needs. Fails (CoreError::Init)
// when a local store cannot be opened or discovery is asked for without a registry.
[[nodiscard]] Result<dispatch::ProcessServiceContext> choose_module_services(ModuleServiceInputs inputs);

}  // namespace kyr::core::runtime::native
