#pragma once
// The C entry through which a native module calls the host's services, and the service
// table the module receives at injection. Every status is 0 (result bytes, possibly
// none) or -1 (an error text); a non-empty result or text is one C-heap block of exactly
// the returned length, owned by the module until it hands it to host_free_buffer.
//
// The context pointer in the table is an opaque token, never an address: the host looks
// it up on every call, so a pointer it did not issue, or one released, is refused.
#include <cstdint>
#include <memory>

#include "core/runtime/dispatch/service_context.hpp"

extern "C" {

typedef std::int32_t (*KyrServiceCallFn)(void* context, const std::uint8_t* service, std::uint64_t service_len,
                                         const std::uint8_t* method, std::uint64_t method_len,
                                         const std::uint8_t* request, std::uint64_t request_len,
                                         std::uint8_t** out_ptr, std::uint64_t* out_len);
typedef void (*KyrFreeBufferFn)(std::uint8_t* ptr, std::uint64_t len);
typedef void (*KyrReleaseContextFn)(void* context);

struct HostServiceTable {
  std::uint32_t version;
  std::uint32_t padding;
  void* context;
  KyrServiceCallFn service_call;
  KyrFreeBufferFn free_buffer;
  KyrReleaseContextFn release_context;
  // The module's own executor inside the context; valid as long as the context.
  void* runtime_handle;
};

// Runs the call on the host's executor and blocks the calling thread until it ends.
// Null out_ptr/out_len: -1, nothing written. A call from a thread that runs the host's
// executor returns -1 at once instead of waiting on itself.
std::int32_t service_call_entry(void* context, const std::uint8_t* service, std::uint64_t service_len,
                                const std::uint8_t* method, std::uint64_t method_len, const std::uint8_t* request,
                                std::uint64_t request_len, std::uint8_t** out_ptr, std::uint64_t* out_len);

// Frees a block from service_call_entry; null or a length of 0 frees nothing.
void host_free_buffer(std::uint8_t* ptr, std::uint64_t len);

// Marks the context released: later calls on it return -1. The host frees it at unload;
// a second release, or one of an unknown pointer, does nothing.
void host_release_context(void* context);

}  // extern "C"

static_assert(sizeof(HostServiceTable) == 48);
static_assert(offsetof(HostServiceTable, context) == 8);
static_assert(offsetof(HostServiceTable, runtime_handle) == 40);

namespace kyr::core::dispatch {

inline constexpr std::uint32_t kHostServiceTableVersion = 2;

// Registers the context and returns its token. The context stays alive while the host
// holds the token and while any call on it runs.
[[nodiscard]] void* issue_native_context(std::shared_ptr<const NativeServiceContext> context);

// The table handed to the module's injection export.
[[nodiscard]] HostServiceTable make_host_service_table(void* token);

// The host's release (on a refused injection and at unload): the token stops working and
// the host's hold on the context ends. Idempotent.
void release_native_context(void* token);

}  // namespace kyr::core::dispatch
