// libFuzzer target: the guest binary reader and the rewrite over arbitrary bytes, with
// the engine itself judging validity. Faults (each aborts):
// - a crash, hang or sanitizer report;
// - a module the engine refuses as given but accepts once the host rewrote it, or
//   rewrote and clamped its memory: the host gave an invalid module a meaning (a dangling
//   index now naming the fuel counter, say);
// - a module the engine accepts that the reader or the rewrite refuses for anything but a
//   feature or a name the host turns off;
// - a rewrite the reader cannot read back with the same signatures plus the host's two
//   globals.
// Seed it with valid modules (the built test fixtures): most mutations of those are the
// near-valid modules that matter here.
#include <js/Initialization.h>
#include <jsapi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "core/runtime/wasm/fuel_instrumentation.hpp"
#include "core/runtime/wasm/js_util.hpp"
#include "core/runtime/wasm/wasm_binary.hpp"

using namespace kyr::core::runtime::wasm;

namespace {

JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

struct Engine {
  JSContext* cx = nullptr;
  JS::PersistentRootedObject* global = nullptr;
};

Engine& engine();

void stop_engine() {
  Engine& e = engine();
  delete e.global;
  JS_DestroyContext(e.cx);
  JS_ShutDown();
}

Engine start_engine() {
  Engine e;
  if (!JS_Init()) std::abort();
  e.cx = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (e.cx == nullptr || !JS::InitSelfHostedCode(e.cx)) std::abort();
  JS::RealmOptions options;
  JSObject* global = JS_NewGlobalObject(e.cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
  if (global == nullptr) std::abort();
  e.global = new JS::PersistentRootedObject(e.cx, global);
  (void)JS::EnterRealm(e.cx, global);
  // The engine's helper threads must be stopped before its static objects are destroyed.
  std::atexit(stop_engine);
  return e;
}

Engine& engine() {
  static Engine e = start_engine();
  return e;
}

// Whether the engine compiles `bytes`, as the host's engine threads would.
bool engine_accepts(std::span<const std::uint8_t> bytes) {
  static unsigned compiled = 0;
  JSContext* cx = engine().cx;
  JS::RootedObject global(cx, *engine().global);
  JS::RootedObject module(cx);
  const bool ok = js_compile_module(cx, global, bytes, &module);
  if (!ok) JS_ClearPendingException(cx);
  if (++compiled % 512 == 0) JS_GC(cx);
  return ok;
}

// Refusals that are the host's choice, not a judgement of validity.
bool by_design(const std::string& reason) {
  return reason.find("support is disabled") != std::string::npos || reason.find("host reserves") != std::string::npos ||
         reason.find("too many locals") != std::string::npos;
}

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "FAULT: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto info = read_wasm_binary(bytes);
  auto rewritten = instrument_guest(bytes, GuestRewrite{.fuel = true, .growth_log = true, .initial_fuel = 1000});
  const bool valid = engine_accepts(bytes);
  if (valid && !info && !by_design(info.error())) fault("the reader refuses a valid module", info.error());
  if (valid && !rewritten && !by_design(rewritten.error())) {
    fault("the rewrite refuses a valid module", rewritten.error());
  }
  if (!rewritten) return 0;
  if (!info) fault("the rewrite accepts what the reader refuses", info.error());
  if (!valid) {
    if (engine_accepts(*rewritten)) fault("an invalid module is valid rewritten", "");
    if (auto clamped = clamp_memory_maximum(*rewritten, 16); clamped && engine_accepts(*clamped)) {
      fault("an invalid module is valid rewritten and clamped", "");
    }
    return 0;
  }
  auto again = read_wasm_binary(*rewritten);
  if (!again) fault("the reader refuses a rewritten module", again.error());
  if (!engine_accepts(*rewritten)) fault("the engine refuses a rewritten module", "");
  if (again->imports.size() != info->imports.size()) fault("imports changed", "");
  if (again->exports.size() != info->exports.size() + 2) fault("exports changed", "");
  for (std::size_t i = 0; i < info->exports.size(); ++i) {
    if (again->exports[i].name != info->exports[i].name || again->exports[i].type != info->exports[i].type) {
      fault("exports changed", info->exports[i].name);
    }
  }
  return 0;
}
