/*
 * Loads the SpiderMonkey library with `dlopen` at run time and defines, on the host's side, the
 * engine functions that the host's code and the engine's inline headers call. `open_js_library`
 * fills the address table `g_library` once and then sets `g_open`; a forwarder asks `js_entry` for
 * its address in that table and calls through it, and `js_entry` ends the process if the flag is
 * not yet set. The order is therefore open, then JS_Init (itself a forwarded call), then
 * `adopt_js_library_state`, and only then code that allocates through `js::MallocArena`.
 * `check_js_library` runs the same search on a table of its own.
 */
#include "core/runtime/wasm/js_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <js/ArrayBuffer.h>
#include <js/ArrayBufferMaybeShared.h>
#include <js/BigInt.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/HelperThreadAPI.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/Stack.h>
#include <js/TracingAPI.h>
#include <js/ValueArray.h>
#include <js/WasmModule.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/runtime/wasm/js_library_entries.hpp"

namespace kyr::core::runtime::wasm {

namespace {

using detail::JsEntry;

// `Count` follows the last entry of the list, so its value is the number of entries: after three
// entries numbered 0, 1 and 2 it would be 3.
constexpr std::size_t kEntryCount = static_cast<std::size_t>(JsEntry::Count);

// Same order as `JsEntry`, because both expand the same list: `MaybeGC` is 0 and its symbol is
// `kSymbols[0]`. A mangled C++ function name spells out the parameter types, so a library whose
// function takes other parameters lacks the symbol and is refused at opening. Return types are not
// part of these names and go unchecked.
constexpr std::array<const char*, kEntryCount> kSymbols = {
#define KYR_JS_ENTRY_SYMBOL(id, symbol) symbol,
    KYR_JS_ENTRIES(KYR_JS_ENTRY_SYMBOL)
#undef KYR_JS_ENTRY_SYMBOL
};

// A non-null `handle` means that `entries` is complete. After a failed search `entries` may be
// partly filled while `handle` is still null.
struct Library {
  void* handle = nullptr;
  std::array<void*, kEntryCount> entries{};
};

// Opens `file` and finds every entry; on failure nothing stays open.
std::optional<std::string> open_library(const char* file, Library& out) {
  // Its own namespace: the library's exports (it defines some of libc's names too) bind
  // nothing of the host's. Never unloaded, even by a check's close: the engine keeps
  // process-wide state (exit handlers, thread-local data) that must outlive it.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  // RTLD_NOW resolves the library's own undefined functions during the open, so a dependency that
  // cannot be met shows up here as a null handle and not in the middle of a later engine call.
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fmt::format("cannot open {}: {}", file, why != nullptr ? why : "unknown error");
  }
  // Stops at the first missing symbol, so the error names one entry even if several are absent.
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    ::dlerror();
    void* entry = ::dlsym(handle, kSymbols[i]);
    // The `dlerror` call before the lookup clears any older message, so the text read here belongs
    // to this symbol.
    if (entry == nullptr) {
      const char* why = ::dlerror();
      // Formatted before `dlclose`, since `why` points into a buffer of the loader that the next
      // dl call may overwrite.
      std::string text = fmt::format("{} lacks {}: {}", file, kSymbols[i], why != nullptr ? why : "not found");
      ::dlclose(handle);
      return text;
    }
    out.entries[i] = entry;
  }
  // Set last, once the loop has found every entry.
  out.handle = handle;
  return std::nullopt;
}

// Written only inside the `call_once` of `open_js_library`, before `g_open` becomes true, and not
// changed afterwards. That is why `js_entry` can read it from any thread without a lock.
Library g_library;
std::atomic<bool> g_open{false};

}  // namespace

// Threads that arrive during the first call wait in `call_once` until it is done. The outcome is
// kept for the life of the process: after a failure each later call returns a copy of the same
// text and does not try again. An empty optional means the library is open.
std::optional<std::string> open_js_library() {
  static std::once_flag once;
  static std::optional<std::string> error;
  std::call_once(once, [] {
    error = open_library(kJsLibraryName, g_library);
    // Must come after the table is filled. The release store pairs with the acquire load in
    // `js_entry`, so a thread that sees true also sees the addresses; set earlier, it could let a
    // caller fetch a null entry.
    if (!error) g_open.store(true, std::memory_order_release);
  });
  return error;
}

std::optional<std::string> check_js_library(const char* file) {
  Library probe;
  auto error = open_library(file, probe);
  // Only a successful probe is closed here, because `open_library` has already closed its handle
  // on failure and left `probe.handle` null.
  if (!error) ::dlclose(probe.handle);
  return error;
}

// This entry is a variable in the library, not a function: its address is dereferenced, not
// called. The value is copied once, so a later change on the library's side would not reach the
// host's copy.
void adopt_js_library_state() {
  js::MallocArena = *static_cast<const arena_id_t*>(detail::js_entry(JsEntry::MallocArena));
}

// Also a data entry. The pointer leads to the library's own object, which stays valid because
// RTLD_NODELETE keeps the library mapped.
const JSClassOps* js_default_global_class_ops() {
  return static_cast<const JSClassOps*>(detail::js_entry(JsEntry::DefaultGlobalClassOps));
}

// Runs on every forwarded call, at the cost of one atomic load and one array read. Many forwarders
// return void and have no way to report a closed library, so the process stops here.
// `JsEntry::Count` is not a valid argument: it would index one past the end.
void* detail::js_entry(JsEntry entry) {
  if (!g_open.load(std::memory_order_acquire)) {
    std::fputs("kyr: the WebAssembly engine was called before its library was opened\n", stderr);
    std::abort();
  }
  return g_library.entries[static_cast<std::size_t>(entry)];
}

}  // namespace kyr::core::runtime::wasm

namespace {

using kyr::core::runtime::wasm::detail::js_function;
using E = kyr::core::runtime::wasm::detail::JsEntry;

}  // namespace

// The forwarders: the declarations are the engine's headers', so a signature that
// drifts from them no longer defines the function the code calls, and the link fails.

void JS_MaybeGC(JSContext* cx) { js_function<void (*)(JSContext*)>(E::MaybeGC)(cx); }

void JS_ShutDown() { js_function<void (*)()>(E::ShutDown)(); }

// As with the other forwarders that return bool from a context call, false means failure, usually
// with an exception pending on `cx`; `vp` is to be used only after true.
bool JS_GetElement(JSContext* cx, JS::Handle<JSObject*> obj, uint32_t index, JS::MutableHandleValue vp) {
  return js_function<bool (*)(JSContext*, JS::Handle<JSObject*>, uint32_t, JS::MutableHandleValue)>(E::GetElement)(
      cx, obj, index, vp);
}

JSContext* JS_NewContext(uint32_t maxbytes, JSRuntime* parent) {
  return js_function<JSContext* (*)(uint32_t, JSRuntime*)>(E::NewContext)(maxbytes, parent);
}

bool JS_GetProperty(JSContext* cx, JS::Handle<JSObject*> obj, const char* name, JS::MutableHandleValue vp) {
  return js_function<bool (*)(JSContext*, JS::Handle<JSObject*>, const char*, JS::MutableHandleValue)>(E::GetProperty)(
      cx, obj, name, vp);
}

bool JS_SetProperty(JSContext* cx, JS::Handle<JSObject*> obj, const char* name, JS::Handle<JS::Value> v) {
  return js_function<bool (*)(JSContext*, JS::Handle<JSObject*>, const char*, JS::Handle<JS::Value>)>(E::SetProperty)(
      cx, obj, name, v);
}

// The engine overloads this name by the type of the value. Only the overload that takes an object
// is defined here, matching the one symbol in the list; a call with another value type needs its
// own entry and forwarder.
bool JS_DefineProperty(JSContext* cx, JS::Handle<JSObject*> obj, const char* name, JS::Handle<JSObject*> value,
                       unsigned attrs) {
  return js_function<bool (*)(JSContext*, JS::Handle<JSObject*>, const char*, JS::Handle<JSObject*>, unsigned)>(
      E::DefineProperty)(cx, obj, name, value, attrs);
}

void JS_DestroyContext(JSContext* cx) { js_function<void (*)(JSContext*)>(E::DestroyContext)(cx); }

JSObject* JS_NewPlainObject(JSContext* cx) { return js_function<JSObject* (*)(JSContext*)>(E::NewPlainObject)(cx); }

JSObject* JS_NewGlobalObject(JSContext* cx, const JSClass* clasp, JSPrincipals* principals,
                             JS::OnNewGlobalHookOption option, const JS::RealmOptions& options) {
  return js_function<JSObject* (*)(JSContext*, const JSClass*, JSPrincipals*, JS::OnNewGlobalHookOption,
                             const JS::RealmOptions&)>(E::NewGlobalObject)(cx, clasp, principals, option, options);
}

void JS_ReportErrorASCII(JSContext* cx, const char* format, ...) {
  // A variadic call cannot be passed on: the text is formatted here, without allocating
  // (the callers are the engine's native callbacks).
  char text[1024];
  // Text that does not fit is cut: a message of 1500 characters keeps its first 1023, followed by
  // the terminating null.
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text goes through "%s" and never serves as the format. Text such as "50% done"
  // would otherwise have its "% d" read as a conversion with no argument behind it.
  js_function<void (*)(JSContext*, const char*, ...)>(E::ReportErrorASCII)(cx, "%s", text);
}

bool JS_CallFunctionValue(JSContext* cx, JS::Handle<JSObject*> obj, JS::Handle<JS::Value> fval,
                          const JS::HandleValueArray& args, JS::MutableHandle<JS::Value> rval) {
  return js_function<bool (*)(JSContext*, JS::Handle<JSObject*>, JS::Handle<JS::Value>, const JS::HandleValueArray&,
                        JS::MutableHandle<JS::Value>)>(E::CallFunctionValue)(cx, obj, fval, args, rval);
}

JSObject* JS_GetFunctionObject(JSFunction* fun) {
  return js_function<JSObject* (*)(JSFunction*)>(E::GetFunctionObject)(fun);
}

void JS_ReportOutOfMemory(JSContext* cx) { js_function<void (*)(JSContext*)>(E::ReportOutOfMemory)(cx); }

// The caller owns the returned buffer; it is null when the encoding fails.
JS::UniqueChars JS_EncodeStringToUTF8(JSContext* cx, JS::Handle<JSString*> str) {
  return js_function<JS::UniqueChars (*)(JSContext*, JS::Handle<JSString*>)>(E::EncodeStringToUTF8)(cx, str);
}

bool JS_IsExceptionPending(JSContext* cx) { return js_function<bool (*)(JSContext*)>(E::IsExceptionPending)(cx); }

bool JS_GetPendingException(JSContext* cx, JS::MutableHandleValue vp) {
  return js_function<bool (*)(JSContext*, JS::MutableHandleValue)>(E::GetPendingException)(cx, vp);
}

void JS_SetNativeStackQuota(JSContext* cx, size_t system, size_t trusted, size_t untrusted) {
  js_function<void (*)(JSContext*, size_t, size_t, size_t)>(E::SetNativeStackQuota)(cx, system, trusted, untrusted);
}

// Here the library calls back into the host: `callback` runs on the context's thread, and
// returning false from it ends the running script.
bool JS_AddInterruptCallback(JSContext* cx, JSInterruptCallback callback) {
  return js_function<bool (*)(JSContext*, JSInterruptCallback)>(E::AddInterruptCallback)(cx, callback);
}

void JS_ClearPendingException(JSContext* cx) { js_function<void (*)(JSContext*)>(E::ClearPendingException)(cx); }

void JS_RequestInterruptCallback(JSContext* cx) { js_function<void (*)(JSContext*)>(E::RequestInterruptCallback)(cx); }

void JS_GC(JSContext* cx, JS::GCReason reason) { js_function<void (*)(JSContext*, JS::GCReason)>(E::GC)(cx, reason); }

JS::Realm* JS::EnterRealm(JSContext* cx, JSObject* target) {
  return js_function<JS::Realm* (*)(JSContext*, JSObject*)>(E::EnterRealm)(cx, target);
}

// Wraps modulo 2^64 instead of failing: a BigInt of 2^63 comes back as -2^63.
int64_t JS::ToBigInt64(JS::BigInt* bi) { return js_function<int64_t (*)(JS::BigInt*)>(E::ToBigInt64)(bi); }

RefPtr<JS::WasmModule> JS::GetWasmModule(JS::HandleObject obj) {
  return js_function<RefPtr<JS::WasmModule> (*)(JS::HandleObject)>(E::GetWasmModule)(obj);
}

JSObject* JS::NewArrayBuffer(JSContext* cx, size_t nbytes) {
  return js_function<JSObject* (*)(JSContext*, size_t)>(E::NewArrayBuffer)(cx, nbytes);
}

// The engine does not take over `contents`. The memory must stay valid for as long as the buffer
// can reach it, which `DetachArrayBuffer` brings to an end.
JSObject* JS::NewArrayBufferWithUserOwnedContents(JSContext* cx, size_t nbytes, void* contents) {
  return js_function<JSObject* (*)(JSContext*, size_t, void*)>(E::NewArrayBufferWithUserOwnedContents)(cx, nbytes,
                                                                                                   contents);
}

bool JS::DetachArrayBuffer(JSContext* cx, JS::Handle<JSObject*> obj) {
  return js_function<bool (*)(JSContext*, JS::Handle<JSObject*>)>(E::DetachArrayBuffer)(cx, obj);
}

void JS::AddPersistentRoot(JS::RootingContext* cx, JS::RootKind kind, js::PersistentRootedBase* root) {
  js_function<void (*)(JS::RootingContext*, JS::RootKind, js::PersistentRootedBase*)>(E::AddPersistentRoot)(cx, kind, root);
}

// The pointer holds only while no collection can run, which `nogc` stands for, because a small
// buffer's bytes may lie inside an object that the collector moves.
uint8_t* JS::GetArrayBufferData(JSObject* obj, bool* shared, const JS::AutoRequireNoGC& nogc) {
  return js_function<uint8_t* (*)(JSObject*, bool*, const JS::AutoRequireNoGC&)>(E::GetArrayBufferData)(obj, shared, nogc);
}

bool JS::InitSelfHostedCode(JSContext* cx, JS::SelfHostedCache cache, JS::SelfHostedWriter writer) {
  return js_function<bool (*)(JSContext*, JS::SelfHostedCache, JS::SelfHostedWriter)>(E::InitSelfHostedCode)(cx, cache,
                                                                                                      writer);
}

bool JS::IsWasmModuleObject(JS::HandleObject obj) {
  return js_function<bool (*)(JS::HandleObject)>(E::IsWasmModuleObject)(obj);
}

bool JS::IsArrayBufferObject(JSObject* obj) { return js_function<bool (*)(JSObject*)>(E::IsArrayBufferObject)(obj); }

void JS::RunHelperThreadTask() { js_function<void (*)()>(E::RunHelperThreadTask)(); }

bool JS::IsDetachedArrayBufferObject(JSObject* obj) {
  return js_function<bool (*)(JSObject*)>(E::IsDetachedArrayBufferObject)(obj);
}

void JS::SetHelperThreadTaskCallback(JS::HelperThreadTaskCallback callback, size_t count, size_t stack) {
  js_function<void (*)(JS::HelperThreadTaskCallback, size_t, size_t)>(E::SetHelperThreadTaskCallback)(callback, count,
                                                                                                 stack);
}

void JS::GetArrayBufferMaybeSharedLengthAndData(JSObject* obj, size_t* length, bool* shared, uint8_t** data) {
  js_function<void (*)(JSObject*, size_t*, bool*, uint8_t**)>(E::GetArrayBufferMaybeSharedLengthAndData)(obj, length,
                                                                                                    shared, data);
}

// Reached through the header's `JS::NumberToBigInt` for signed integers, not called by this name.
JS::BigInt* JS::detail::BigIntFromInt64(JSContext* cx, int64_t num) {
  return js_function<JS::BigInt* (*)(JSContext*, int64_t)>(E::BigIntFromInt64)(cx, num);
}

// The header's inline JS_Init ends up here, passing whether the host was compiled as a debug
// build. Null means success; otherwise the result is the reason.
const char* JS::detail::InitWithFailureDiagnostic(bool debug_build) {
  return js_function<const char* (*)(bool)>(E::InitWithFailureDiagnostic)(debug_build);
}

bool JS::Construct(JSContext* cx, JS::Handle<JS::Value> fun, const JS::HandleValueArray& args,
                   JS::MutableHandle<JSObject*> objp) {
  return js_function<bool (*)(JSContext*, JS::Handle<JS::Value>, const JS::HandleValueArray&, JS::MutableHandle<JSObject*>)>(
      E::Construct)(cx, fun, args, objp);
}

// Takes the address of the value, since a moving collection may rewrite it in place.
void JS::TraceRoot(JSTracer* trc, JS::Value* edgep, const char* name) {
  js_function<void (*)(JSTracer*, JS::Value*, const char*)>(E::TraceRoot)(trc, edgep, name);
}

// The inline `JS::ToInt32` answers int32 values itself and comes here for the rest; the double
// 4294967297 (2^32 + 1) gives 1.
bool js::ToInt32Slow(JSContext* cx, JS::HandleValue v, int32_t* out) {
  return js_function<bool (*)(JSContext*, JS::HandleValue, int32_t*)>(E::ToInt32Slow)(cx, v, out);
}

JSString* js::ToStringSlow(JSContext* cx, JS::HandleValue v) {
  return js_function<JSString* (*)(JSContext*, JS::HandleValue)>(E::ToStringSlow)(cx, v);
}

void js::TraceValueArray(JSTracer* trc, size_t length, JS::Value* elements) {
  js_function<void (*)(JSTracer*, size_t, JS::Value*)>(E::TraceValueArray)(trc, length, elements);
}

JSFunction* js::NewFunctionWithReserved(JSContext* cx, JSNative call, unsigned nargs, unsigned flags,
                                        const char* name) {
  return js_function<JSFunction* (*)(JSContext*, JSNative, unsigned, unsigned, const char*)>(E::NewFunctionWithReserved)(
      cx, call, nargs, flags, name);
}

// Returns a reference into the function object, so copy the value if it must outlast a collection.
// `fun` must come from `NewFunctionWithReserved`, as ordinary functions have no such slots.
const JS::Value& js::GetFunctionNativeReserved(JSObject* fun, size_t which) {
  return js_function<const JS::Value& (*)(JSObject*, size_t)>(E::GetFunctionNativeReserved)(fun, which);
}

void js::SetFunctionNativeReserved(JSObject* fun, size_t which, const JS::Value& val) {
  js_function<void (*)(JSObject*, size_t, const JS::Value&)>(E::SetFunctionNativeReserved)(fun, which, val);
}

// A different symbol from `JS_ReportOutOfMemory`, hence its own entry, `ReportOutOfMemoryFriend`.
void js::ReportOutOfMemory(JSContext* cx) { js_function<void (*)(JSContext*)>(E::ReportOutOfMemoryFriend)(cx); }

void mozilla::detail::InvalidArrayIndex_CRASH(size_t index, size_t length) {
  // The declaration promises not to return, but the pointer type used for the call does not carry
  // that promise; the `abort` below keeps it.
  js_function<void (*)(size_t, size_t)>(E::InvalidArrayIndex)(index, length);
  std::abort();
}

// The inline allocation code's arena: a copy of the library's, taken after JS_Init.
arena_id_t js::MallocArena = 0;

// A C symbol with no types in its name, so neither the link nor `dlsym` notices a changed
// signature.
extern "C" void* moz_arena_malloc(arena_id_t arena, size_t size) {
  return js_function<void* (*)(arena_id_t, size_t)>(E::ArenaMalloc)(arena, size);
}
