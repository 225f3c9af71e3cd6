#include "core/runtime/wasm/js_util.hpp"

#include <js/ArrayBuffer.h>

#include <cstring>

namespace kyr::core::runtime::wasm {

namespace {

bool constructor(JSContext* cx, JS::HandleObject global, const char* name, JS::MutableHandleValue out) {
  JS::RootedValue wasm(cx);
  if (!JS_GetProperty(cx, global, "WebAssembly", &wasm)) return false;
  if (!wasm.isObject()) {
    JS_ReportErrorASCII(cx, "WebAssembly is not available");
    return false;
  }
  JS::RootedObject wasm_object(cx, &wasm.toObject());
  return JS_GetProperty(cx, wasm_object, name, out);
}

}  // namespace

bool js_compile_module(JSContext* cx, JS::HandleObject global, std::span<const std::uint8_t> bytes,
                       JS::MutableHandleObject module) {
  JS::RootedValue ctor(cx);
  if (!constructor(cx, global, "Module", &ctor)) return false;
  JS::RootedObject buffer(cx, JS::NewArrayBuffer(cx, bytes.size()));
  if (!buffer) return false;
  {
    bool shared = false;
    JS::AutoCheckCannotGC nogc;
    std::uint8_t* data = JS::GetArrayBufferData(buffer, &shared, nogc);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  }
  JS::RootedValueArray<1> args(cx);
  args[0].setObject(*buffer);
  return JS::Construct(cx, ctor, JS::HandleValueArray(args), module);
}

bool js_instantiate(JSContext* cx, JS::HandleObject global, JS::HandleObject module, JS::HandleObject imports,
                    JS::MutableHandleObject instance) {
  JS::RootedValue ctor(cx);
  if (!constructor(cx, global, "Instance", &ctor)) return false;
  JS::RootedValueArray<2> args(cx);
  args[0].setObject(*module);
  args[1].setObject(*imports);
  return JS::Construct(cx, ctor, JS::HandleValueArray(args), instance);
}

EngineCode::EngineCode(RefPtr<JS::WasmModule> m) : module(std::move(m)) {}
EngineCode::~EngineCode() = default;

std::shared_ptr<const EngineCode> share_engine_code(JS::HandleObject module) {
  if (!JS::IsWasmModuleObject(module)) return nullptr;
  return std::make_shared<const EngineCode>(JS::GetWasmModule(module));
}

JSObject* engine_code_object(JSContext* cx, const EngineCode& code) { return code.module->createObject(cx); }

}  // namespace kyr::core::runtime::wasm
