/*
 * Holds the single list of engine entry points and turns it into an index type and a typed lookup.
 * The list is a macro that applies its argument `X` to an identifier and a symbol for each entry,
 * in order. The enum below keeps the identifiers, and js_library.cpp expands the same list into
 * its symbol table, so an enumerator's value is the position of its symbol and of the address
 * found for it. A forwarder passes its enumerator and a function type to `js_function`, which gets
 * the address from `js_entry` and casts it.
 */
#pragma once
// Every entry point of the engine's library the host calls, by its symbol. A call the
// code gains needs its line here and its forwarder in js_library.cpp (or, for members,
// js_library_members.cpp): the link fails without the forwarder.

#define KYR_JS_ENTRIES(X)                                                                                          \
  X(MaybeGC, "_Z10JS_MaybeGCP9JSContext")                                                                          \
  X(ShutDown, "_Z11JS_ShutDownv")                                                                                  \
  X(GetElement, "_Z13JS_GetElementP9JSContextN2JS6HandleIP8JSObjectEEjNS1_13MutableHandleINS1_5ValueEEE")          \
  X(NewContext, "_Z13JS_NewContextjP9JSRuntime")                                                                   \
  X(GetProperty, "_Z14JS_GetPropertyP9JSContextN2JS6HandleIP8JSObjectEEPKcNS1_13MutableHandleINS1_5ValueEEE")      \
  X(SetProperty, "_Z14JS_SetPropertyP9JSContextN2JS6HandleIP8JSObjectEEPKcNS2_INS1_5ValueEEE")                     \
  X(DefineProperty, "_Z17JS_DefinePropertyP9JSContextN2JS6HandleIP8JSObjectEEPKcS5_j")                             \
  X(DestroyContext, "_Z17JS_DestroyContextP9JSContext")                                                            \
  X(NewPlainObject, "_Z17JS_NewPlainObjectP9JSContext")                                                            \
  X(NewGlobalObject,                                                                                               \
    "_Z18JS_NewGlobalObjectP9JSContextPK7JSClassP12JSPrincipalsN2JS21OnNewGlobalHookOptionERKNS6_12RealmOptionsE") \
  X(ReportErrorASCII, "_Z19JS_ReportErrorASCIIP9JSContextPKcz")                                                    \
  X(CallFunctionValue,                                                                                             \
    "_Z20JS_CallFunctionValueP9JSContextN2JS6HandleIP8JSObjectEENS2_INS1_5ValueEEERKNS1_16HandleValueArrayENS1_"   \
    "13MutableHandleIS6_EE")                                                                                       \
  X(GetFunctionObject, "_Z20JS_GetFunctionObjectP10JSFunction")                                                    \
  X(ReportOutOfMemory, "_Z20JS_ReportOutOfMemoryP9JSContext")                                                      \
  X(EncodeStringToUTF8, "_Z21JS_EncodeStringToUTF8P9JSContextN2JS6HandleIP8JSStringEE")                            \
  X(IsExceptionPending, "_Z21JS_IsExceptionPendingP9JSContext")                                                    \
  X(GetPendingException, "_Z22JS_GetPendingExceptionP9JSContextN2JS13MutableHandleINS1_5ValueEEE")                 \
  X(SetNativeStackQuota, "_Z22JS_SetNativeStackQuotaP9JSContextmmm")                                               \
  X(AddInterruptCallback, "_Z23JS_AddInterruptCallbackP9JSContextPFbS0_E")                                         \
  X(ClearPendingException, "_Z24JS_ClearPendingExceptionP9JSContext")                                              \
  X(RequestInterruptCallback, "_Z27JS_RequestInterruptCallbackP9JSContext")                                        \
  X(GC, "_Z5JS_GCP9JSContextN2JS8GCReasonE")                                                                       \
  X(EnterRealm, "_ZN2JS10EnterRealmEP9JSContextP8JSObject")                                                        \
  X(ToBigInt64, "_ZN2JS10ToBigInt64EPNS_6BigIntE")                                                                 \
  X(GetWasmModule, "_ZN2JS13GetWasmModuleENS_6HandleIP8JSObjectEE")                                                \
  X(NewArrayBuffer, "_ZN2JS14NewArrayBufferEP9JSContextm")                                                         \
  X(NewArrayBufferWithUserOwnedContents, "_ZN2JS35NewArrayBufferWithUserOwnedContentsEP9JSContextmPv")              \
  X(DetachArrayBuffer, "_ZN2JS17DetachArrayBufferEP9JSContextNS_6HandleIP8JSObjectEE")                               \
  X(AddPersistentRoot, "_ZN2JS17AddPersistentRootEPNS_14RootingContextENS_8RootKindEPN2js20PersistentRootedBaseE") \
  X(GetArrayBufferData, "_ZN2JS18GetArrayBufferDataEP8JSObjectPbRKNS_15AutoRequireNoGCE")                          \
  X(InitSelfHostedCode,                                                                                            \
    "_ZN2JS18InitSelfHostedCodeEP9JSContextN7mozilla4SpanIKhLm18446744073709551615EEEPFbS1_S5_E")                  \
  X(IsWasmModuleObject, "_ZN2JS18IsWasmModuleObjectENS_6HandleIP8JSObjectEE")                                      \
  X(IsArrayBufferObject, "_ZN2JS19IsArrayBufferObjectEP8JSObject")                                                 \
  X(RunHelperThreadTask, "_ZN2JS19RunHelperThreadTaskEv")                                                          \
  X(DefaultGlobalClassOps, "_ZN2JS21DefaultGlobalClassOpsE")                                                       \
  X(SaveExceptionStateCtor, "_ZN2JS22AutoSaveExceptionStateC1EP9JSContext")                                        \
  X(SaveExceptionStateDtor, "_ZN2JS22AutoSaveExceptionStateD1Ev")                                                  \
  X(IsDetachedArrayBufferObject, "_ZN2JS27IsDetachedArrayBufferObjectEP8JSObject")                                 \
  X(SetHelperThreadTaskCallback, "_ZN2JS27SetHelperThreadTaskCallbackEPFvNS_14DispatchReasonEEmm")                 \
  X(GetArrayBufferMaybeSharedLengthAndData, "_ZN2JS38GetArrayBufferMaybeSharedLengthAndDataEP8JSObjectPmPbPPh")    \
  X(BigIntFromInt64, "_ZN2JS6detail15BigIntFromInt64EP9JSContextl")                                                \
  X(InitWithFailureDiagnostic, "_ZN2JS6detail25InitWithFailureDiagnosticEb")                                       \
  X(Construct, "_ZN2JS9ConstructEP9JSContextNS_6HandleINS_5ValueEEERKNS_16HandleValueArrayENS_13MutableHandleIP8JSObjectEE") \
  X(TraceRoot, "_ZN2JS9TraceRootEP8JSTracerPNS_5ValueEPKc")                                                        \
  X(ToInt32Slow, "_ZN2js11ToInt32SlowEP9JSContextN2JS6HandleINS2_5ValueEEEPi")                                     \
  X(ToStringSlow, "_ZN2js12ToStringSlowEP9JSContextN2JS6HandleINS2_5ValueEEE")                                     \
  X(OnOutOfMemory, "_ZN2js15TempAllocPolicy13onOutOfMemoryEmNS_13AllocFunctionEmPv")                               \
  X(TraceValueArray, "_ZN2js15TraceValueArrayEP8JSTracermPN2JS5ValueE")                                            \
  X(NewFunctionWithReserved, "_ZN2js23NewFunctionWithReservedEP9JSContextPFbS1_jPN2JS5ValueEEjjPKc")               \
  X(GetFunctionNativeReserved, "_ZN2js25GetFunctionNativeReservedEP8JSObjectm")                                    \
  X(SetFunctionNativeReserved, "_ZN2js25SetFunctionNativeReservedEP8JSObjectmRKN2JS5ValueE")                       \
  X(ReportAllocOverflow, "_ZNK2js15TempAllocPolicy19reportAllocOverflowEv")                                        \
  X(ArenaMalloc, "moz_arena_malloc")                                                                               \
  X(MallocArena, "_ZN2js11MallocArenaE")                                                                           \
  X(ReportOutOfMemoryFriend, "_ZN2js17ReportOutOfMemoryEP9JSContext")                                              \
  X(InvalidArrayIndex, "_ZN7mozilla6detail23InvalidArrayIndex_CRASHEmm")

namespace kyr::core::runtime::wasm::detail {

// Values start at 0 and have no gaps: `MaybeGC` is 0, `ShutDown` 1, `GetElement` 2. They serve as
// array indexes, so no entry may be given an explicit value and `Count` must stay last. The order
// of the list itself is free, because the symbols move along with the identifiers, but a line
// added in the middle shifts every later value, and all code that includes this header has to be
// rebuilt together. An identifier used twice does not compile; a symbol listed twice under two
// identifiers does, and is simply looked up twice.
enum class JsEntry : unsigned {
// Keeps the identifier and drops the symbol, so the line for `MaybeGC` becomes just `MaybeGC,`.
// The comma after the last entry is what lets `Count` follow directly.
#define KYR_JS_ENTRY_ID(id, symbol) id,
  // Not every identifier names a plain function. `DefaultGlobalClassOps` and `MallocArena` are
  // data, whose address is read and never called. The entries ending in `Ctor` and `Dtor`, like
  // `OnOutOfMemory` and `ReportAllocOverflow`, are member functions, which take the object's
  // address as a hidden first argument. The symbols also fix the platform's types: `size_t` is
  // spelled `m` (unsigned long) and `int64_t` is `l` (long), as on 64-bit Linux, so a target with
  // other underlying types would not find them.
  KYR_JS_ENTRIES(KYR_JS_ENTRY_ID)
#undef KYR_JS_ENTRY_ID
      Count
};

// The entry's address in the open library; the process ends if the library is not
// open, which no caller reaches (every one runs on an engine, started after it opened).
void* js_entry(JsEntry entry);

// The entry as the function type `Fn` the forwarder calls it by.
template <class Fn>
Fn js_function(JsEntry entry) {
  // Turning an object pointer into a function pointer is something POSIX systems support for
  // addresses from `dlsym`. The cast accepts any `Fn`, so `Fn` has to match the library's function
  // exactly, including the return type, which the symbol does not show; a wrong one compiles and
  // then makes the call undefined. Use it for functions only: the two data entries go through
  // `js_entry` and a `static_cast`. Nothing is cached here, so each call goes through the check
  // for an open library again.
  return reinterpret_cast<Fn>(js_entry(entry));
}

}  // namespace kyr::core::runtime::wasm::detail
