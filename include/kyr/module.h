/* The binary interface between the host and a native module: the records that cross in
 * the C ABI, the size report the host checks before running any module code, and the
 * table of host services an SDK module receives. The host includes this header too, so
 * the two sides cannot drift. x86-64 Linux, natural alignment.
 *
 * A module is a shared library exporting, with C linkage:
 *
 *   uint32_t kyr_abi_version(void);                        optional, checked first
 *     Return KYR_ABI_VERSION. When it is exported, kyr_abi_sizes must be too.
 *   void kyr_abi_sizes(AbiSizes* sizes);                   required with kyr_abi_version
 *     Fill every field with KYR_ABI_VERSION and the sizeof of your records. Any
 *     difference from the host's sizes refuses the module before other code runs.
 *   CModuleResult kyr_module_create(void);                 required (the C ABI)
 *     Called once per load: your instance handle (not null) and its function table
 *     (`handle`, `shutdown` and `destroy` not null). The handle is passed back to every
 *     function of the table.
 *   void kyr_free_string(char* text);                      required with kyr_module_create
 *     Releases every non-null `data` and `error` text of a CResponse, after the host
 *     copied it. Allocate those texts so that this function can free them.
 *   uint8_t kyr_module_inject_services_sdk(KyrHostServiceTable* table);   optional
 *     Receives the host service table, on the module's thread, before any init. Copy the
 *     table; return 0 to accept it, anything else to refuse (the module still loads,
 *     without host services).
 *   uint8_t kyr_module_init_full(void* handle, const KyrModuleContext* context,
 *                                void* runtime_handle);     optional
 *     Called after the table's `init` succeeded: 1 is success, 0 fails the load, any
 *     other value fails it too. `runtime_handle` is reserved to the host.
 *   uint8_t kyr_module_on_ready(void* handle, const KyrModuleContext* context);  optional
 *     Called once the module is registered: 1 is success, anything else fails it.
 *
 * The function table (CModuleVTable), all called on the module's own thread, one call
 * at a time:
 *   init(handle, context)   once, first: 1 is success, anything else fails the load.
 *   handle(handle, message) once per request: return a CResponse by value (below).
 *   shutdown(handle)        once, at unload: 1 is a clean stop.
 *   metadata(handle)        a JSON object text owned by the module (not called today).
 *   destroy(handle)         last: release the instance. Nothing is called after it.
 * `init`, `handle`, `shutdown` and `destroy` must not be null.
 *
 * Every pointer the host passes (messages, contexts and their texts) is valid for the
 * call only: copy what you keep. Texts are UTF-8 and NUL-terminated. A function of the
 * module must not throw or unwind into the host. */
#ifndef KYR_MODULE_H
#define KYR_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KYR_ABI_VERSION 1u

/* Filled by the module's kyr_abi_sizes. */
typedef struct AbiSizes {
  uint32_t abi_version;
  uint64_t cmessage_size;
  uint64_t cresponse_size;
  uint64_t ccontext_size;
  uint64_t cmodule_vtable_size;
  uint64_t cmodule_result_size;
} AbiSizes;

/* One message; every string is host-owned and valid for the call only. A text holding a
 * NUL byte arrives as a null pointer. */
typedef struct CMessage {
  const char* topic;
  const char* payload;     /* payload read as UTF-8, invalid sequences replaced */
  uint64_t payload_len;    /* byte length of the payload as carried */
  uint8_t priority;        /* 64, 128, 192 or 255 */
  const char* topic_hash;  /* 16 lower-case hex digits */
} CMessage;

/* Returned by value from handle: success = 1 and the answer in `data` (may be null for
 * an empty answer), or success = 0 and the reason in `error` (null reads as "Unknown
 * error"). Both texts must be UTF-8 (one that is not reads as empty or as "Unknown
 * error"); each non-null one is released by the module's kyr_free_string. */
typedef struct CResponse {
  uint8_t success; /* 1 = success */
  const char* data;
  const char* error;
} CResponse;

/* What the table's `init` receives. */
typedef struct CContext {
  const char* module_id;   /* name@version/instance */
  const char* config_json; /* resolved configuration as one JSON text */
} CContext;

typedef struct CModuleVTable {
  uint8_t (*init)(void* handle, const CContext* context);
  CResponse (*handle)(void* handle, const CMessage* message);
  uint8_t (*shutdown)(void* handle);
  const char* (*metadata)(void* handle);
  void (*destroy)(void* handle);
} CModuleVTable;

typedef struct CModuleResult {
  void* handle;
  CModuleVTable vtable;
} CModuleResult;

/* A host service call, blocking the calling thread until the host answers. `service`
 * is one of kvstore, localstore, messagebus, eventbus, registry, blobstore, assets,
 * logging, observability; `request` is JSON (starting with '{' or '[', bytes in
 * Base64) or a Cap'n Proto message of dispatch_services.capnp (logging and
 * observability take Cap'n Proto only). Returns 0 with the reply (possibly none) or -1
 * with an error text, both in *out_ptr and *out_len; a non-empty output is released through
 * free_buffer. */
typedef int32_t (*KyrServiceCallFn)(void* context, const uint8_t* service, uint64_t service_len, const uint8_t* method,
                                    uint64_t method_len, const uint8_t* request, uint64_t request_len,
                                    uint8_t** out_ptr, uint64_t* out_len);
typedef void (*KyrFreeBufferFn)(uint8_t* ptr, uint64_t len);
typedef void (*KyrReleaseContextFn)(void* context);

/* Handed to kyr_module_inject_services_sdk on the module's thread. `context` is an opaque
 * token; release it once through release_context. */
typedef struct KyrHostServiceTable {
  uint32_t version;
  uint32_t padding;
  void* context;
  KyrServiceCallFn service_call;
  KyrFreeBufferFn free_buffer;
  KyrReleaseContextFn release_context;
  void* runtime_handle; /* reserved to the host */
} KyrHostServiceTable;

/* What kyr_module_init_full and kyr_module_on_ready receive: the module's context as
 * plain C data. Host-owned, valid for the call only: copy what you keep. `size` comes
 * first so a module can tell which fields a host fills. Lists are `count` pointers to
 * NUL-terminated UTF-8 texts; a text holding a NUL byte arrives as a null pointer. */
typedef struct KyrModuleContext {
  uint64_t size;
  const char* module_id; /* name@version/instance */
  const char* module_name;
  const char* module_version;
  const char* module_instance;
  const char* description;
  const char* author;
  const char* check_service; /* empty when the manifest names none */
  const char* config_json;   /* resolved configuration as one JSON object text */
  const char* const* tags;
  uint64_t tag_count;
  const char* const* provided_services;
  uint64_t provided_service_count;
  const char* const* required_services;
  uint64_t required_service_count;
  const char* const* capabilities; /* normalised capability names */
  uint64_t capability_count;
  uint64_t max_memory_bytes;
  uint32_t max_concurrent_requests;
  uint8_t max_cpu_percent;
  uint8_t limits_enforced;
  uint16_t reserved;
  uint64_t request_timeout_ns;
} KyrModuleContext;

/* The run-time handle passed beside the context is opaque and reserved to the host. */
typedef uint8_t (*KyrModuleInitFullFn)(void* handle, const KyrModuleContext* context, void* runtime_handle);
typedef uint8_t (*KyrModuleOnReadyFn)(void* handle, const KyrModuleContext* context);

/* The exports a module may offer (see the top of this file). */
typedef uint32_t (*KyrAbiVersionFn)(void);
typedef void (*KyrAbiSizesFn)(AbiSizes* sizes);
typedef CModuleResult (*KyrModuleCreateFn)(void);
typedef void (*KyrFreeStringFn)(char* text);

#ifdef __cplusplus
}
#define KYR_STATIC_ASSERT static_assert
#else
#define KYR_STATIC_ASSERT _Static_assert
#endif

KYR_STATIC_ASSERT(sizeof(AbiSizes) == 48, "AbiSizes");
KYR_STATIC_ASSERT(sizeof(CMessage) == 40, "CMessage");
KYR_STATIC_ASSERT(offsetof(CMessage, priority) == 24, "CMessage.priority");
KYR_STATIC_ASSERT(offsetof(CMessage, topic_hash) == 32, "CMessage.topic_hash");
KYR_STATIC_ASSERT(sizeof(CResponse) == 24, "CResponse");
KYR_STATIC_ASSERT(offsetof(CResponse, data) == 8, "CResponse.data");
KYR_STATIC_ASSERT(sizeof(CContext) == 16, "CContext");
KYR_STATIC_ASSERT(sizeof(CModuleVTable) == 40, "CModuleVTable");
KYR_STATIC_ASSERT(sizeof(CModuleResult) == 48, "CModuleResult");
KYR_STATIC_ASSERT(offsetof(CModuleResult, vtable) == 8, "CModuleResult.vtable");
KYR_STATIC_ASSERT(sizeof(KyrModuleContext) == 160, "KyrModuleContext");
KYR_STATIC_ASSERT(offsetof(KyrModuleContext, max_memory_bytes) == 136, "KyrModuleContext.max_memory_bytes");
KYR_STATIC_ASSERT(offsetof(KyrModuleContext, request_timeout_ns) == 152, "KyrModuleContext.request_timeout_ns");
KYR_STATIC_ASSERT(sizeof(KyrHostServiceTable) == 48, "KyrHostServiceTable");
KYR_STATIC_ASSERT(offsetof(KyrHostServiceTable, runtime_handle) == 40, "KyrHostServiceTable.runtime_handle");

#endif /* KYR_MODULE_H */
