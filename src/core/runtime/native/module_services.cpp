#include "core/runtime/native/module_services.hpp"

#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "core/event_bus/noop_event_bus.hpp"
#include "core/message_bus/noop_message_bus.hpp"
#include "core/services/noop_services.hpp"
#include "core/services/sqlite_local_store.hpp"

namespace kyr::core::runtime::native {

namespace {

bool has_any(const std::vector<std::string>& capabilities, std::initializer_list<std::string_view> wanted) {
  return std::ranges::any_of(capabilities, [&](const std::string& c) {
    return std::ranges::find(wanted, std::string_view(c)) != wanted.end();
  });
}

}  // namespace

Result<dispatch::ProcessServiceContext> choose_module_services(ModuleServiceInputs in) {
  const auto& caps = in.capabilities;
  const auto display = in.module_id.to_string();
  dispatch::ProcessServiceContext out;
  out.module_id = in.module_id;
  out.capabilities = caps;
  out.watch_acl = std::move(in.watch_acl);

  out.kv_store = has_any(caps, {"storage.read", "storage.write"})
                     ? std::move(in.kv_store)
                     : std::static_pointer_cast<services::KvStore>(std::make_shared<services::NoopKvStore>());
  out.message_bus = has_any(caps, {"messaging.send", "messaging.request"})
                        ? std::move(in.message_bus)
                        : std::static_pointer_cast<message_bus::ModuleMessageBus>(message_bus::NoopMessageBus::create());
  out.event_bus = has_any(caps, {"eventbus.publish", "eventbus.subscribe"})
                      ? std::move(in.event_bus)
                      : std::static_pointer_cast<EventBusService>(std::make_shared<NoopEventBus>());
  if (has_any(caps, {"assets.read"})) {
    out.assets = std::make_shared<services::AssetService>(in.module_id, in.bundle_dir, std::move(in.declared_assets));
  } else {
    out.assets = std::make_shared<services::NoopAssetResolver>();
  }

  std::shared_ptr<services::BlobStore> blob;
  if (has_any(caps, {"blob_store.read", "blob_store.write"}) && in.blob_store_provider) {
    blob = in.blob_store_provider(in.module_id);
  }
  out.blob_store = blob ? std::move(blob) : std::make_shared<services::NoopBlobStore>();

  if (has_any(caps, {"local_store.read", "local_store.write"})) {
    if (!in.local_store_dir) {
      auto store = services::SqliteLocalStore::open_in_memory();
      if (!store) {
        return fail(CoreError::init(fmt::format("Failed to create in-memory LocalStore for module {}: {}", display,
                                                store.error().to_string())));
      }
      out.local_store = std::move(*store);
    } else {
      // The path encodes every id text, so no id can name a file outside the directory.
      auto path = services::local_store_path(*in.local_store_dir, in.module_id);
      if (path) (void)services::adopt_instance_stores(*path);
      auto store = path ? services::SqliteLocalStore::open(*path, in.local_store_key)
                        : Result<std::shared_ptr<services::SqliteLocalStore>>(fail(path.error()));
      if (!store) {
        return fail(CoreError::init(
            fmt::format("Failed to create LocalStore for module {}: {}", display, store.error().to_string())));
      }
      out.local_store = std::move(*store);
    }
  } else {
    out.local_store = std::make_shared<services::NoopLocalStore>();
  }

  if (has_any(caps, {"discovery.query", "discovery.register"})) {
    if (!in.registry) {
      return fail(CoreError::init(fmt::format(
          "Registry must be initialized before loading module '{}'. Module requires discovery capabilities but "
          "registry is not set. Ensure RuntimeMesh::initialize() completes before load_module().",
          display)));
    }
    out.registry = std::move(in.registry);
  }
  return out;
}

}  // namespace kyr::core::runtime::native
