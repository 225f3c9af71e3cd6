// libFuzzer target for the service-call request readers, Cap'n Proto and JSON, on both
// sides: the first byte picks the service, the second the method (or, past the known
// names, a name made of the next bytes), the third the road (process Cap'n Proto, the
// native entry with the bytes as they are, or the native entry with the bytes made to
// start with "{"); the rest is the request. Whatever the bytes, a call answers bytes or
// one non-empty text, the native entry answers 0 or -1 with a block of exactly the
// returned length, and a Cap'n Proto answer reads back as a message.
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/event_bus/noop_event_bus.hpp"
#include "core/message_bus/noop_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"
#include "core/runtime/dispatch/capnp_dispatch.hpp"
#include "core/runtime/dispatch/native_entry.hpp"
#include "core/services/in_memory_kv_store.hpp"
#include "core/services/noop_services.hpp"
#include "core/services/sqlite_local_store.hpp"

namespace {

namespace d = kyr::core::dispatch;

void require(bool condition) {
  if (!condition) std::abort();
}

struct Host {
  Host() {
    (void)runtime.start();
    d::ProcessServiceContext c;
    c.module_id = kyr::core::ModuleId{"fuzz", "1.0.0", "f"};
    c.capabilities = {"storage.watch", "observability.metrics.record", "observability.health.register"};
    c.message_bus = kyr::core::message_bus::NoopMessageBus::create();
    c.event_bus = std::make_shared<kyr::core::NoopEventBus>();
    c.kv_store = kyr::core::services::InMemoryKvStore::create();
    c.watch_manager = std::make_shared<kyr::core::services::KvWatchManager>(runtime.executor());
    c.watch_acl = std::make_shared<kyr::core::services::WatchAcl>();
    c.blob_store = std::make_shared<kyr::core::services::NoopBlobStore>();
    c.local_store = *kyr::core::services::SqliteLocalStore::open_in_memory();
    c.assets = std::make_shared<kyr::core::services::NoopAssetResolver>();
    c.registry = kyr::core::registry::InMemoryRegistry::create();
    ctx = std::make_shared<const d::ProcessServiceContext>(c);
    auto native = std::make_shared<d::NativeServiceContext>();
    native->host_executor = runtime.executor();
    native->module_executor = runtime.executor();
    native->services = c;
    token = d::issue_native_context(std::move(native));
  }
  kyr::core::Runtime runtime{kyr::core::RuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<const d::ProcessServiceContext> ctx;
  void* token = nullptr;
};

Host& host() {
  static auto* h = new Host();  // lives until exit; the fuzzer never returns
  return *h;
}

const char* kServices[] = {"kvstore", "localstore", "messagebus", "eventbus", "blobstore",
                           "assets",  "registry",   "logging",    "observability"};
const char* kMethods[] = {"get",          "set",       "delete",       "exists",      "list_keys",  "scan",
                          "batch_write",  "watch",     "watch_module", "unwatch",     "poll",       "put_batch",
                          "delete_batch", "clear",     "send",         "request",     "publish",    "subscribe",
                          "unsubscribe",  "put",       "list",         "read",        "list_modules", "get_metadata",
                          "find_providers", "get_capabilities", "get_module", "find_by_tag", "write",
                          "record_metric", "health_report"};

void check_capnp_answer(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  require(bytes.size() % 8 == 0);
  auto words = kj::heapArray<capnp::word>(bytes.size() / 8);
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  capnp::FlatArrayMessageReader reader(words);
  (void)reader.getRoot<capnp::AnyPointer>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  auto& h = host();
  const std::string service = kServices[data[0] % std::size(kServices)];
  const std::size_t m = data[1];
  std::string method = m < std::size(kMethods) ? kMethods[m] : std::string(reinterpret_cast<const char*>(data + 3),
                                                                          std::min<std::size_t>(size - 3, m & 7));
  const int road = data[2] % 3;
  std::vector<std::uint8_t> request(data + 3, data + size);

  if (road == 0) {
    // Calls that wait on the bus or a stream would hang nothing here: the no-op bus
    // refuses at once and a poll only takes what is buffered.
    auto result = kyr::core::block_on(h.runtime, d::dispatch_service_request(h.ctx, service, method, request));
    if (result) {
      check_capnp_answer(*result);
    } else {
      require(!result.error().empty());
    }
    return 0;
  }
  if (road == 2) request.insert(request.begin(), '{');
  std::uint8_t* ptr = nullptr;
  std::uint64_t len = 0;
  static const std::uint8_t kNone = 0;
  const auto status = service_call_entry(h.token, reinterpret_cast<const std::uint8_t*>(service.data()), service.size(),
                                         reinterpret_cast<const std::uint8_t*>(method.data()), method.size(),
                                         request.empty() ? &kNone : request.data(), request.size(), &ptr, &len);
  require(status == 0 || status == -1);
  require((ptr == nullptr) == (len == 0));
  if (status == -1) require(len > 0);
  if (len > 0) {
    // Every byte of the block must be readable: the sanitizer checks its bounds.
    volatile std::uint8_t sink = 0;
    for (std::uint64_t i = 0; i < len; ++i) sink ^= ptr[i];
  }
  host_free_buffer(ptr, len);
  return 0;
}
