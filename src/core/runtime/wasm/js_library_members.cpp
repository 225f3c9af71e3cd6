// Forwarders of the engine's class members the host's code calls through its headers'
// inline code. A member cannot be redefined where its class is seen (its members would
// be constructed twice), so these are plain functions under the members' symbols, taking
// the object as the first argument as the members do. This file sees none of the
// engine's headers for that reason.
#include <cstddef>

#include "core/runtime/wasm/js_library_entries.hpp"

struct JSContext;

namespace {

using kyr::core::runtime::wasm::detail::JsEntry;
using kyr::core::runtime::wasm::detail::js_function;

}  // namespace

// JS::AutoSaveExceptionState::AutoSaveExceptionState(JSContext*)
void kyr_js_save_exception_state(void* self, JSContext* cx) __asm__("_ZN2JS22AutoSaveExceptionStateC1EP9JSContext");
void kyr_js_save_exception_state(void* self, JSContext* cx) {
  js_function<void (*)(void*, JSContext*)>(JsEntry::SaveExceptionStateCtor)(self, cx);
}

// JS::AutoSaveExceptionState::~AutoSaveExceptionState()
void kyr_js_restore_exception_state(void* self) __asm__("_ZN2JS22AutoSaveExceptionStateD1Ev");
void kyr_js_restore_exception_state(void* self) {
  js_function<void (*)(void*)>(JsEntry::SaveExceptionStateDtor)(self);
}

// js::TempAllocPolicy::onOutOfMemory(arena_id_t, js::AllocFunction, size_t, void*); the
// function is an enumeration of int.
void* kyr_js_alloc_policy_out_of_memory(void* self, std::size_t arena, int function, std::size_t bytes,
                                        void* reallocated)
    __asm__("_ZN2js15TempAllocPolicy13onOutOfMemoryEmNS_13AllocFunctionEmPv");
void* kyr_js_alloc_policy_out_of_memory(void* self, std::size_t arena, int function, std::size_t bytes,
                                        void* reallocated) {
  return js_function<void* (*)(void*, std::size_t, int, std::size_t, void*)>(JsEntry::OnOutOfMemory)(self, arena, function,
                                                                                             bytes, reallocated);
}

// js::TempAllocPolicy::reportAllocOverflow() const
void kyr_js_alloc_policy_overflow(const void* self) __asm__("_ZNK2js15TempAllocPolicy19reportAllocOverflowEv");
void kyr_js_alloc_policy_overflow(const void* self) {
  js_function<void (*)(const void*)>(JsEntry::ReportAllocOverflow)(self);
}
