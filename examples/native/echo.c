/* A native module on the C ABI of include/kyr/module.h: its one service answers every
 * request with the request's own payload. */
#include <stdlib.h>
#include <string.h>

#include "kyr/module.h"

uint32_t kyr_abi_version(void) { return KYR_ABI_VERSION; }

/* The host compares these with its own sizes before it calls anything else. */
void kyr_abi_sizes(AbiSizes* sizes) {
  sizes->abi_version = KYR_ABI_VERSION;
  sizes->cmessage_size = sizeof(CMessage);
  sizes->cresponse_size = sizeof(CResponse);
  sizes->ccontext_size = sizeof(CContext);
  sizes->cmodule_vtable_size = sizeof(CModuleVTable);
  sizes->cmodule_result_size = sizeof(CModuleResult);
}

static uint8_t echo_init(void* handle, const CContext* context) {
  (void)handle;
  (void)context;
  return 1;
}

/* The payload arrives as NUL-terminated text (null when it held a NUL byte). */
static CResponse echo_handle(void* handle, const CMessage* message) {
  (void)handle;
  CResponse response = {0, NULL, NULL};
  if (message->payload == NULL) {
    response.error = strdup("payload is not text");
    return response;
  }
  response.data = strdup(message->payload);
  if (response.data == NULL) {
    response.error = NULL;
    return response;
  }
  response.success = 1;
  return response;
}

static uint8_t echo_shutdown(void* handle) {
  (void)handle;
  return 1;
}

static const char* echo_metadata(void* handle) {
  (void)handle;
  return "{}";
}

static void echo_destroy(void* handle) { (void)handle; }

/* One instance per load; the module keeps no state, so the handle only has to be non-null. */
static int echo_instance;

CModuleResult kyr_module_create(void) {
  CModuleResult result;
  result.handle = &echo_instance;
  result.vtable.init = echo_init;
  result.vtable.handle = echo_handle;
  result.vtable.shutdown = echo_shutdown;
  result.vtable.metadata = echo_metadata;
  result.vtable.destroy = echo_destroy;
  return result;
}

/* The host's full start: the module's context as plain C data, valid for the call only.
 * The echo keeps nothing of it; 1 is success. */
uint8_t kyr_module_init_full(void* handle, const KyrModuleContext* context, void* runtime_handle) {
  (void)handle;
  (void)context;
  (void)runtime_handle;
  return 1;
}

/* Every module of the host is loaded: nothing to wait for. */
uint8_t kyr_module_on_ready(void* handle, const KyrModuleContext* context) {
  (void)handle;
  (void)context;
  return 1;
}

/* Releases the texts echo_handle returned. */
void kyr_free_string(char* text) { free(text); }
