/* The binary interface between the host and a native module: the records that cross in
 * the C ABI, the size report the host checks before running any module code, and the
 * table of host services an SDK module receives. The host includes this header too, so
 * the two sides cannot drift. x86-64 Linux, natural alignment. */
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

/* Returned by value from handle. Strings are released by the module's kyr_free_string. */
typedef struct CResponse {
  uint8_t success; /* 1 = success */
  const char* data;
  const char* error;
} CResponse;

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

/* A host service call: 0 with the reply (possibly none) or -1 with an error text; a
 * non-empty output is released through free_buffer. */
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

/* The exports a module may offer. */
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
