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

// A compiled module's code, shareable between contexts; released from any thread.
struct EngineCode {
  RefPtr<JS::WasmModule> module;
};
// The code of a WebAssembly.Module object; null when it is none.
std::shared_ptr<const EngineCode> share_engine_code(JS::HandleObject module);

}  // namespace kyr::core::runtime::wasm
