#include "core/runtime/wasm/js_util.hpp"

#include <js/ArrayBuffer.h>
#include <js/Exception.h>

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
  // The engine copies what it compiles out of the buffer, so the buffer lends it our bytes
  // rather than a copy of its own: a large module is copied once, not twice.
  const bool lent = !bytes.empty();
  JS::RootedObject buffer(cx);
  if (lent) {
    buffer = JS::NewArrayBufferWithUserOwnedContents(cx, bytes.size(), const_cast<std::uint8_t*>(bytes.data()));
  } else {
    buffer = JS::NewArrayBuffer(cx, 0);
  }
  if (!buffer) return false;
  JS::RootedValueArray<1> args(cx);
  args[0].setObject(*buffer);
  const bool compiled = JS::Construct(cx, ctor, JS::HandleValueArray(args), module);
  if (lent) {
    // Our bytes go before the buffer is collected: it must not reach them any more (no
    // script can, and collecting it never frees lent bytes). The compile's own exception,
    // if any, is kept.
    JS::AutoSaveExceptionState saved(cx);
    if (!JS::DetachArrayBuffer(cx, buffer)) JS_ClearPendingException(cx);
  }
  return compiled;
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
