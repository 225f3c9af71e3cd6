#pragma once
// Small helpers over the engine's API, for engine threads only.
#include <js/WasmModule.h>
#include <jsapi.h>

#include <cstdint>
#include <memory>
#include <span>

namespace kyr::core::runtime::wasm {

// new WebAssembly.Module(bytes) in the global's realm.
bool js_compile_module(JSContext* cx, JS::HandleObject global, std::span<const std::uint8_t> bytes,
                       JS::MutableHandleObject module);
// new WebAssembly.Instance(module, imports).
bool js_instantiate(JSContext* cx, JS::HandleObject global, JS::HandleObject module, JS::HandleObject imports,
                    JS::MutableHandleObject instance);

// A compiled module's code, shareable between contexts; released from any thread. Only
// js_util.cpp touches the engine's object (its classes carry no type information the
// sanitizer's checks of virtual calls could read).
struct EngineCode {
  explicit EngineCode(RefPtr<JS::WasmModule> m);
  ~EngineCode();
  EngineCode(const EngineCode&) = delete;
  EngineCode& operator=(const EngineCode&) = delete;
  RefPtr<JS::WasmModule> module;
};
// The code of a WebAssembly.Module object; null when it is none.
std::shared_ptr<const EngineCode> share_engine_code(JS::HandleObject module);
// A new WebAssembly.Module object of `code` in this thread's context; null with the
// engine's exception pending on failure.
JSObject* engine_code_object(JSContext* cx, const EngineCode& code);

}  // namespace kyr::core::runtime::wasm
