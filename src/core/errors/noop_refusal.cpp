#include "core/errors/noop_refusal.hpp"

#include <string>

namespace kyr::core {

std::string_view noop_refusal_text(NoopService service) {
  switch (service) {
    case NoopService::KvStore:
      return "kv_store. Add to [capabilities] in kyr.tarn:\n"
             "[capabilities]\n"
             "storage.persistent = true\n"
             "# Or for granular access: storage.read = true / storage.write = true\n"
             "# Namespace aliases also accepted: kv.persistent, kv.read, kv.write";
    case NoopService::LocalStore:
      return "local_store. Add to [capabilities] in kyr.tarn:\n"
             "[capabilities]\n"
             "storage.local = true\n"
             "# Or for granular access: local_store.read = true / local_store.write = true";
    case NoopService::BlobStore:
      return "blob_store. Add to [capabilities] in kyr.tarn:\n"
             "[capabilities]\n"
             "storage.blob = true\n"
             "# Or for granular access: blob_store.read = true / blob_store.write = true";
    case NoopService::EventBus:
      return "event_bus. Add to [capabilities] in kyr.tarn:\n"
             "[capabilities]\n"
             "eventbus.publish = true\n"
             "eventbus.subscribe = true\n"
             "# Aliases also accepted: events.publish, events.subscribe";
    case NoopService::MessageBus:
      return "message_bus. Add to [capabilities] in kyr.tarn:\n"
             "[capabilities]\n"
             "messaging.send = true\n"
             "messaging.request = true";
    case NoopService::Assets:
      return "assets. Add to [capabilities] in kyr.tarn:\n"
             "[capabilities]\n"
             "assets.serve = true\n"
             "# Or for granular access: assets.read = true";
  }
  return {};
}

CoreError noop_refusal(NoopService service) {
  return CoreError::capability_not_declared(std::string(noop_refusal_text(service)));
}

}  // namespace kyr::core
