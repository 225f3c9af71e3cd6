#pragma once
// The engine's library is opened when the first engine starts, not with the process: a
// host that runs no WebAssembly module never maps or relocates it, about a third of the
// loader's work at every start. The engine's entry points the host calls are defined in
// js_library.cpp and forward to the library once it is open.
#include <optional>
#include <string>

struct JSClassOps;

namespace kyr::core::runtime::wasm {

// The engine library's file name, as its package installs it.
inline constexpr const char* kJsLibraryName = "libmozjs-102.so.0";

// Opens the engine's library and finds every entry point the host calls; the reason
// when it cannot. Done once; any thread may ask.
std::optional<std::string> open_js_library();

// Whether `file` would do as the engine's library: opened and every entry point found,
// then let go. Changes nothing of the library the host uses.
std::optional<std::string> check_js_library(const char* file);

// Copies the engine's own state that its headers' inline code reads from the host's
// side (the allocation arena, set by JS_Init). Once, after JS_Init.
void adopt_js_library_state();

// The engine's class operations for a global object. Only after open_js_library().
const JSClassOps* js_default_global_class_ops();

}  // namespace kyr::core::runtime::wasm
