/*
 * Links a guest module into an engine thread, runs its exports and gives the host access to its
 * memory and fuel. create() checks the imports, builds import objects whose native functions point
 * back to the instance, instantiates, and roots the objects later calls need. call() arms the
 * deadline, enters the guest, then updates limiter and fuel state before sorting the outcome into
 * results, timeout or failure. Calls from the guest to the host arrive in host_native and
 * wasi_native. Engine objects belong to one thread, so whatever touches them must run there;
 * WasmInstanceDeleter moves the final release there itself.
 */
#include "core/runtime/wasm/wasm_instance.hpp"

#include <fmt/format.h>
#include <js/ArrayBuffer.h>
#include <js/ArrayBufferMaybeShared.h>
#include <js/BigInt.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "core/log/log.hpp"
#include "core/runtime/wasm/fuel_instrumentation.hpp"
#include "core/runtime/wasm/host_functions.hpp"
#include "core/runtime/wasm/js_util.hpp"

namespace kyr::core::runtime::wasm {

namespace {

// Text of an engine value for display. A failed conversion gives "?" and its exception is cleared,
// so that it cannot be mistaken for a failure of the guest.
std::string value_text(JSContext* cx, JS::HandleValue value) {
  JS::RootedString s(cx, JS::ToString(cx, value));
  if (!s) {
    JS_ClearPendingException(cx);
    return "?";
  }
  JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, s);
  return utf8 ? std::string(utf8.get()) : std::string("?");
}

std::string_view type_tag(ValType t) {
  switch (t) {
    case ValType::I32:
      return "I32";
    case ValType::I64:
      return "I64";
    case ValType::F32:
      return "F32";
    case ValType::F64:
      return "F64";
    case ValType::V128:
      return "V128";
    case ValType::FuncRef:
      return "FuncRef";
    case ValType::ExternRef:
      return "ExternRef";
  }
  return "?";
}

// Runs the body of a native entry point: no C++ exception may unwind through the
// engine's frames, so one ends the guest's call as a trap instead.
template <class Body>
bool guarded(JSContext* cx, std::string_view name, Body&& body) {
  const char* reason = "unknown exception";
  try {
    // A false from the body passes through untouched: it has either left an exception pending or
    // means to end the call without one.
    return body();
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported through the engine's own call and skips the text
    // formatting below.
    JS_ReportOutOfMemory(cx);
    return false;
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  // Formatted without allocating, and kept to printable ASCII for the engine.
  char text[256];
  std::snprintf(text, sizeof text, "host function %.*s failed: %s", static_cast<int>(name.size()), name.data(), reason);
  for (char* c = text; *c != '\0'; ++c) {
    if (*c < 0x20 || *c > 0x7E) *c = '?';
  }
  JS_ReportErrorASCII(cx, "%s", text);
  return false;
}

// Entry point shared by the functions of kHostFunctions. Which one was called, and for which
// instance, comes from the two reserved slots that define_natives filled, so both sides must agree
// on slot 0 for the pointer and slot 1 for the index.
bool host_native(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSObject* callee = &args.callee();
  auto* instance = static_cast<WasmInstance*>(js::GetFunctionNativeReserved(callee, 0).toPrivate());
  const auto index = static_cast<std::size_t>(js::GetFunctionNativeReserved(callee, 1).toInt32());
  return guarded(cx, kHostFunctions[index].name, [&] {
    // Arguments the guest did not pass stay zero. The span handed on has the declared length, not
    // argc, so no table entry may declare more than these eight parameters.
    std::array<std::int32_t, 8> values{};
    for (unsigned i = 0; i < argc && i < values.size(); ++i) {
      if (!JS::ToInt32(cx, args[i], &values[i])) return false;
    }
    args.rval().setInt32(call_host_function(*instance, index, {values.data(), kHostFunctions[index].params}));
    return true;
  });
}

// The WASI counterpart of host_native, with the same two reserved slots but an index into
// kWasiFunctions. Values are widened to 64 bits so that one array can carry both i32 and i64
// arguments.
bool wasi_native(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JSObject* callee = &args.callee();
  auto* instance = static_cast<WasmInstance*>(js::GetFunctionNativeReserved(callee, 0).toPrivate());
  const auto index = static_cast<std::size_t>(js::GetFunctionNativeReserved(callee, 1).toInt32());
  return guarded(cx, kWasiFunctions[index].name, [&] {
    // The types were checked at link time: an i64 arrives as a BigInt, an i32 as a number.
    std::array<std::int64_t, 10> values{};
    for (unsigned i = 0; i < argc && i < values.size(); ++i) {
      if (args[i].isBigInt()) {
        values[i] = JS::ToBigInt64(args[i].toBigInt());
      } else {
        std::int32_t v = 0;
        // The detour through uint32_t prevents sign extension: a pointer of 0x80000000 arrives as
        // -2147483648 and has to become 2147483648, not a negative offset.
        if (!JS::ToInt32(cx, args[i], &v)) return false;
        // i32 arguments are pointers, lengths and flags: read them unsigned.
        values[i] = static_cast<std::uint32_t>(v);
      }
    }
    auto result = call_wasi_function(*instance, index, {values.data(), kWasiFunctions[index].params.size()});
    if (!result) return false;  // proc_exit or the time limit: end the call without an exception
    args.rval().setInt32(*result);
    return true;
  });
}

// Defines the functions in order; the index of the first that could not be defined,
// or nullopt.
std::optional<std::size_t> define_natives(JSContext* cx, JS::HandleObject target, WasmInstance* instance,
                                          JSNative native,
                                          std::span<const std::pair<std::string_view, unsigned>> functions) {
  // The position in `functions` is stored as the index the native entry later looks up, so the
  // caller's list must keep the order of its table. Skipping or sorting an entry would make the
  // guest reach a different function.
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const std::string name(functions[i].first);
    JSFunction* fn = js::NewFunctionWithReserved(cx, native, functions[i].second, 0, name.c_str());
    if (fn == nullptr) return i;
    JS::RootedObject fn_object(cx, JS_GetFunctionObject(fn));
    // The instance is stored as a bare pointer that the engine neither owns nor traces. It stays
    // usable only while the WasmInstance lives at the same address.
    js::SetFunctionNativeReserved(fn_object, 0, JS::PrivateValue(instance));
    js::SetFunctionNativeReserved(fn_object, 1, JS::Int32Value(static_cast<std::int32_t>(i)));
    if (!JS_DefineProperty(cx, target, name.c_str(), fn_object, JSPROP_ENUMERATE)) return i;
  }
  return std::nullopt;
}

// Builds the error for a function that could not be defined. The names listed here are mentioned
// in the message; for the others only the reason appears.
std::string host_definition_failure(std::string_view name, std::string_view reason) {
  static constexpr std::string_view kNamed[] = {"message_send",   "event_subscribe", "event_publish", "kyr_msg_topic",
                                                "kyr_msg_sender", "metrics_record",  "health_report"};
  for (auto named : kNamed) {
    if (named == name) return fmt::format("Failed to add {} host function: {}", name, reason);
  }
  return fmt::format("Failed to add host function: {}", reason);
}

// The guest's `kyr` and WASI imports must match the host's signatures exactly; the
// engine would coerce a mismatched call instead of refusing it, and hand the host an
// i64 where it reads an i32.
std::optional<std::string> check_host_imports(const WasmBinaryInfo& info) {
  // Gives the signature the host offers for an import, or nothing when the module or function name
  // is unknown. Unknown imports pass this check and are left to instantiation, which finds no
  // value for them.
  auto expected_type = [](const WasmImport& imp) -> std::optional<FuncType> {
    if (imp.module == kHostModule) {
      for (const auto& host : kHostFunctions) {
        if (host.name == imp.name) return FuncType{std::vector<ValType>(host.params, ValType::I32), {ValType::I32}};
      }
    } else if (imp.module == kWasiModule) {
      for (const auto& wasi : kWasiFunctions) {
        if (wasi.name == imp.name) return wasi.type();
      }
    }
    return std::nullopt;
  };
  for (const auto& imp : info.imports) {
    const auto expected = expected_type(imp);
    // A known name imported as something other than a function is refused too. For example, a
    // `kyr` function declared with an i64 where the host takes an i32 fails here, before any
    // instance exists.
    if (expected && (imp.kind != ExternKind::Func || imp.type != *expected)) {
      return fmt::format("incompatible import type for `{}::{}`: expected {} -> {}", imp.module, imp.name,
                         signature_text(expected->params), signature_text(expected->results));
    }
  }
  return std::nullopt;
}

}  // namespace

// Joins the type tag and the text, so an I32 whose text is "5" prints as I32(5).
std::string GuestValue::debug_string() const { return fmt::format("{}({})", type_tag(type), text); }

void WasmInstanceDeleter::operator()(WasmInstance* instance) const {
  // Host state is released first and on the calling thread; the engine objects follow on the
  // instance's thread. Code that runs between the two must not expect the host services to be
  // there.
  if (instance == nullptr) return;
  // The host's objects go now, on the thread that drops the instance: queued behind
  // other engine work they could outlive the run time they belong to, and be torn
  // down on an engine thread after it.
  instance->release_host_state();
  // Engine objects may only be released on their own thread.
  auto release = [instance] {
    // After the engine stopped at exit there is nothing left to release into.
    JSContext* cx = instance->thread().context();
    if (cx == nullptr) return;
    delete instance;
    // Released guest memories are only unmapped by a collection.
    JS_MaybeGC(cx);
  };
  // Already on the right thread, for example when create() fails halfway, the release runs at
  // once. From elsewhere it is queued, so the instance may outlive the drop for a while.
  if (EngineThread::current() == &instance->thread()) {
    release();
    return;
  }
  (void)instance->thread().submit(std::move(release));
}

// Lets go of the shared host objects but leaves the rest of state_ to the destructor. Nothing may
// call into the guest afterwards, since its host functions would find these members empty.
void WasmInstance::release_host_state() {
  state_.host_services.reset();
  state_.event_bus.reset();
  state_.executor = {};
  state_.executor_gate.reset();
  state_.declared_capabilities.reset();
}

// The engine objects an instance keeps alive between calls. Persistent roots are tied to the
// context they were made with, so this struct is created and destroyed on the engine thread. An
// empty root means the guest lacks that object, and the methods using it test for that.
struct WasmInstance::Roots {
  explicit Roots(JSContext* cx) : instance(cx), exports(cx), memory(cx), fuel(cx), grow_refused(cx), buffer(cx) {}
  JS::PersistentRootedObject instance;
  JS::PersistentRootedObject exports;
  JS::PersistentRootedObject memory;
  JS::PersistentRootedObject fuel;
  JS::PersistentRootedObject grow_refused;
  JS::PersistentRootedObject buffer;  // the memory's, until a growth detaches it
  // By export index, filled on first call.
  std::vector<std::unique_ptr<JS::PersistentRootedObject>> functions;
  // Cache of the last call. Both pointers stay good because the export list belongs to the
  // constant module that the instance holds, and because each root in `functions` sits behind its
  // own unique_ptr.
  const WasmExport* last_export = nullptr;
  JS::PersistentRootedObject* last_function = nullptr;
};

WasmInstance::WasmInstance(EngineThread& thread, std::shared_ptr<const WasmCompiledModule> module, WasmStoreState state)
    : thread_(&thread), module_(std::move(module)), state_(std::move(state)), roots_(std::make_unique<Roots>(thread.context())) {
  // Paired with instance_removed() in the destructor, so that the thread's count of instances
  // matches those alive.
  thread_->instance_added();
}

WasmInstance::~WasmInstance() { thread_->instance_removed(); }

// Must run on `thread`, because it roots objects in that thread's context from the start. The
// cheap checks on the module come first; once the instance exists, an early return drops it
// through its deleter.
Result<WasmInstancePtr> WasmInstance::create(EngineThread& thread, std::shared_ptr<const WasmCompiledModule> module,
                                             WasmStoreState state) {
  // Copied because `state` is moved into the instance below while the error texts still need the
  // id.
  const ModuleId id = state.module_id;
  auto failed = [&id](std::string_view reason) {
    return CoreError::runtime(fmt::format("Failed to instantiate WASM module {}: {}", id.to_string(), reason));
  };
  if (auto mismatch = check_host_imports(module->info)) return fail(failed(*mismatch));
  // A module whose memory could not be limited never runs unlimited.
  if (module->clamp_error) return fail(failed(*module->clamp_error));
  // The engine would allocate a declared table whole, whatever its size.
  for (const auto& table : module->info.tables) {
    // Asks the limiter for each table's declared minimum, which refuses an oversized table before
    // the engine reserves anything for it.
    if (!state.limiter.table_growing(table.min_elements)) {
      return fail(failed(fmt::format("table minimum of {} elements exceeds the limit of {} elements",
                                     table.min_elements, WasmResourceLimiter::kMaxTableElements - 1)));
    }
  }

  // A start function runs while the instance is created.
  thread.use_stack_quota(module->stack_quota_bytes);
  // Takes over `module` and `state`, so from here on both are reached through the instance. The
  // native functions below keep its raw pointer.
  WasmInstancePtr instance(new WasmInstance(thread, std::move(module), std::move(state)));
  JSContext* cx = thread.context();
  JS::RootedObject global(cx, thread.global());
  // Yields the module object for this thread's context; a null result is reported with whatever
  // exception the compilation left.
  JS::RootedObject compiled(cx, thread.compiled_module(instance->module_));
  if (!compiled) {
    return fail(failed(take_pending_exception_text(cx, "compilation failed")));
  }
  JS::RootedObject imports(cx, JS_NewPlainObject(cx));
  JS::RootedObject host(cx, JS_NewPlainObject(cx));
  if (!imports || !host) return fail(failed(take_pending_exception_text(cx, "out of memory")));
  std::vector<std::pair<std::string_view, unsigned>> host_functions;
  // Filled in table order, since the position becomes the index host_native uses on
  // kHostFunctions.
  for (const auto& f : kHostFunctions) host_functions.emplace_back(f.name, f.params);
  const std::string host_module(kHostModule);
  if (auto failed_at = define_natives(cx, host, instance.get(), host_native, host_functions)) {
    return fail(CoreError::runtime(host_definition_failure(host_functions[*failed_at].first,
                                                           take_pending_exception_text(cx, "definition failed"))));
  }
  if (!JS_DefineProperty(cx, imports, host_module.c_str(), host, JSPROP_ENUMERATE)) {
    return fail(CoreError::runtime(
        fmt::format("Failed to add host function: {}", take_pending_exception_text(cx, "definition failed"))));
  }
  // Without WASI state no such import object is defined, so a guest that imports WASI functions
  // fails at instantiation.
  if (instance->state_.wasi) {
    KYR_LOG_DEBUG(kHandleLogTarget, fmt::format("Adding WASI Preview 1 functions to linker for module {}", id.to_string()));
    std::vector<std::pair<std::string_view, unsigned>> wasi_functions;
    for (const auto& f : kWasiFunctions) wasi_functions.emplace_back(f.name, static_cast<unsigned>(f.params.size()));
    JS::RootedObject wasi(cx, JS_NewPlainObject(cx));
    const std::string wasi_module(kWasiModule);
    if (!wasi || define_natives(cx, wasi, instance.get(), wasi_native, wasi_functions) ||
        !JS_DefineProperty(cx, imports, wasi_module.c_str(), wasi, JSPROP_ENUMERATE)) {
      return fail(CoreError::runtime(fmt::format("Failed to add WASI functions to linker: {}",
                                                 take_pending_exception_text(cx, "definition failed"))));
    }
    KYR_LOG_INFO(kHandleLogTarget, fmt::format("WASI Preview 1 support enabled for module {}", id.to_string()));
  }
  JS::RootedObject created(cx);
  bool instantiated = js_instantiate(cx, global, compiled, imports, &created);
  // No retry without a pending exception: then the start function was ended on purpose, as by
  // proc_exit. With one, the second attempt starts afresh, including the start function.
  if (!instantiated && JS_IsExceptionPending(cx)) {
    // Memories of dropped instances may still await collection: collect and retry once.
    JS_ClearPendingException(cx);
    JS_GC(cx);
    instantiated = js_instantiate(cx, global, compiled, imports, &created);
  }
  if (!instantiated) {
    return fail(failed(take_pending_exception_text(cx, "instantiation failed")));
  }
  instance->roots_->instance = created;
  JS::RootedValue exports(cx);
  if (!JS_GetProperty(cx, created, "exports", &exports) || !exports.isObject()) {
    return fail(failed(take_pending_exception_text(cx, "no exports object")));
  }
  // Exports are rooted before anything else is read from them, since property reads can allocate
  // and trigger a collection.
  instance->roots_->exports = &exports.toObject();
  // The memory is found only under the export name "memory". If it is absent, the root stays empty
  // and the memory methods report no memory instead of failing the creation.
  const WasmExport* memory = instance->info().find_export("memory");
  if (memory != nullptr && memory->kind == ExternKind::Memory) {
    JS::RootedValue value(cx);
    JS::RootedObject exports_object(cx, &exports.toObject());
    if (JS_GetProperty(cx, exports_object, "memory", &value) && value.isObject()) {
      instance->roots_->memory = &value.toObject();
    }
    JS_ClearPendingException(cx);
  }
  // Looks up a global that the rewrite added to the exports. These names are not in info(), which
  // describes the guest as given, so the exports object is asked directly.
  auto exported_global = [&](std::string_view name, JS::PersistentRootedObject& root) {
    JS::RootedValue value(cx);
    JS::RootedObject exports_object(cx, &exports.toObject());
    const std::string global_name(name);
    if (JS_GetProperty(cx, exports_object, global_name.c_str(), &value) && value.isObject()) {
      root = &value.toObject();
    }
    JS_ClearPendingException(cx);
  };
  if (instance->module_->fuel_instrumented) exported_global(kFuelExport, instance->roots_->fuel);
  if (instance->module_->logs_refused_growth()) exported_global(kGrowRefusedExport, instance->roots_->grow_refused);
  // Records the initial size with the limiter, so that call() has a value to compare later sizes
  // with.
  if (auto size = instance->memory_size()) (void)instance->state_.limiter.memory_growing(*size);
  return instance;
}

std::string WasmInstance::export_list() const {
  std::string out;
  for (const auto& e : info().exports) {
    if (!out.empty()) out += ", ";
    out += e.name;
  }
  return out;
}

// Finds an exported function and, when `type` is given, insists on an exact signature. The pointer
// leads into the module's info and lasts as long as the module does; null covers a missing name,
// another kind of export and a different signature.
const FuncType* WasmInstance::function(std::string_view name, const FuncType* type) const {
  const WasmExport* e = info().find_export(name);
  if (e == nullptr || e->kind != ExternKind::Func || !e->type) return nullptr;
  if (type != nullptr && *e->type != *type) return nullptr;
  return &*e->type;
}

Result<std::vector<GuestValue>> WasmInstance::call(std::string_view name, std::span<const std::int32_t> args,
                                                   std::chrono::nanoseconds timeout, bool log_failure) {
  // The deadline is fixed here, before any lookup, so preparing the call counts towards the
  // timeout.
  return call(name, args, CallLimit{deadline_after(timeout), timeout}, log_failure);
}

// Returns the callable object for an export, or null when the engine does not deliver one. The
// caller must root the result before doing anything that may allocate.
JSObject* WasmInstance::export_function(const WasmExport& e) {
  // The function called last is found again without a search.
  if (&e == roots_->last_export && roots_->last_function != nullptr) return roots_->last_function->get();
  auto& functions = roots_->functions;
  if (functions.empty()) functions.resize(info().exports.size());
  // The slot number is the distance from the start of the export list, so `e` must be a reference
  // into that very list and not a copy.
  auto& slot = functions[static_cast<std::size_t>(&e - info().exports.data())];
  if (!slot) {
    JSContext* cx = thread_->context();
    JS::RootedValue value(cx);
    const std::string name(e.name);
    // A failed lookup leaves the slot empty, so the next call tries again; the exception stays
    // pending for call() to report.
    if (!JS_GetProperty(cx, roots_->exports, name.c_str(), &value) || !value.isObject()) return nullptr;
    slot = std::make_unique<JS::PersistentRootedObject>(cx, &value.toObject());
  }
  roots_->last_export = &e;
  roots_->last_function = slot.get();
  return slot->get();
}

// The common path costs little beyond the engine's own call: nothing is formatted or
// allocated unless the call fails or debug logging is on.
Result<std::vector<GuestValue>> WasmInstance::call(std::string_view name, std::span<const std::int32_t> args,
                                                   const CallLimit& limit, bool log_failure) {
  const WasmExport* last = roots_->last_export;
  // Comparing with the last name first saves the search when the same function is called
  // repeatedly.
  const WasmExport* e = last != nullptr && last->name == name ? last : info().find_export(name);
  if (e == nullptr || e->kind != ExternKind::Func || !e->type) {
    return fail(CoreError::runtime(fmt::format("Function '{}' not found in module {}. Available exports: {}", name,
                                               state_.module_id.to_string(), export_list())));
  }
  const FuncType* type = &*e->type;
  KYR_LOG_DEBUG(kHandleLogTarget, fmt::format("Calling WASM function '{}' in module {} with {} params, expecting {} results",
                                              name, state_.module_id.to_string(), type->params.size(),
                                              type->results.size()));
  // Only the number of arguments is compared here. They are passed as i32 values, whatever the
  // parameter types are.
  if (args.size() != type->params.size()) {
    return fail(CoreError::runtime(fmt::format(
        "Function '{}' in module {} expects {} parameters, got {}. Function signature: {} -> {}", name,
        state_.module_id.to_string(), type->params.size(), args.size(), signature_text(type->params),
        signature_text(type->results))));
  }
  JSContext* cx = thread_->context();
  JS::RootedValueVector argv(cx);
  for (std::int32_t a : args) {
    if (!argv.append(JS::Int32Value(a))) return fail(CoreError::runtime("out of memory"));
  }
  JS::RootedValue rval(cx);
  JSObject* function = export_function(*e);
  // A missing function object does not return early: it takes the common failure path below, so
  // the deadline is still disarmed and the error text is complete.
  bool ok = function != nullptr;
  JS::RootedValue fn(cx, ok ? JS::ObjectValue(*function) : JS::UndefinedValue());
  thread_->use_stack_quota(module_->stack_quota_bytes);
  // Arming and disarming enclose just the guest call. The result of disarm() is kept because it is
  // the sign that the deadline ended the call.
  thread_->arm(limit.deadline);
  if (ok) ok = JS_CallFunctionValue(cx, nullptr, fn, argv, &rval);
  const bool timed_out = thread_->disarm();
  // Only memory.grow changes the size, so a guest without one is not asked.
  if (module_->info.memory_grow_sites > 0) {
    if (auto size = memory_size(); size && *size != state_.limiter.granted_memory_bytes()) {
      (void)state_.limiter.memory_growing(*size);
    }
  }
  // Fuel and refused growth are read after failed calls as well, and before the outcome is sorted,
  // because the failure branch consults fuel_remaining.
  if (roots_->fuel) state_.fuel_remaining = fuel();
  if (roots_->grow_refused) report_refused_growth();
  if (!ok && state_.wasi && state_.wasi->exit_code && !JS_IsExceptionPending(cx)) {
    // proc_exit: a clean exit is a successful return without results.
    const std::int32_t code = *std::exchange(state_.wasi->exit_code, std::nullopt);
    if (code == 0) return std::vector<GuestValue>{};
    ok = false;
    // Raises an exception on purpose: the general failure branch then picks up this text like that
    // of a trap.
    JS_ReportErrorASCII(cx, "guest exited with code %d", code);
  }
  // A deadline stop leaves no exception pending. If one is pending, the guest failed for a reason
  // of its own, and that is reported even if the deadline has passed too.
  if (!ok && timed_out && !JS_IsExceptionPending(cx)) {
    return fail(CoreError::timeout(fmt::format("WASM function '{}'", name), limit.timeout,
                                   fmt::format("Module {}", state_.module_id.to_string())));
  }
  if (!ok) {
    std::string error = take_pending_exception_text(cx, "execution terminated");
    // A negative counter means the guest ran out of fuel, so that reason replaces the bare trap
    // text.
    if (state_.fuel_remaining && *state_.fuel_remaining < 0) error = "all fuel consumed by WebAssembly";
    std::string arg_list = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) arg_list += ", ";
      arg_list += fmt::format("I32({})", args[i]);
    }
    arg_list += "]";
    std::string text = fmt::format(
        "WASM function '{}' execution failed in module {}:\n  Error: {}\n  Function signature: {} -> {}\n  Arguments: "
        "{}\n  Module exports: {}",
        name, state_.module_id.to_string(), error, signature_text(type->params), signature_text(type->results),
        arg_list, export_list());
    if (log_failure) KYR_LOG_ERROR(kHandleLogTarget, text);
    return fail(CoreError::runtime(std::move(text)));
  }
  std::vector<GuestValue> results;
  // Converts one engine value. Only an I32 fills the numeric field; other types are delivered as
  // text alone.
  auto convert = [&](JS::HandleValue v, ValType t) {
    GuestValue g;
    g.type = t;
    if (t == ValType::I32) {
      (void)JS::ToInt32(cx, v, &g.i32);
      g.text = fmt::format_int(g.i32).str();  // as the engine prints it, without its string conversion
    } else {
      g.text = value_text(cx, v);
    }
    results.push_back(std::move(g));
  };
  // The engine returns a single result as the value itself and several as an array, so a signature
  // with results (i32, i64) is read from elements 0 and 1.
  if (type->results.size() == 1) {
    convert(rval, type->results[0]);
  } else if (type->results.size() > 1 && rval.isObject()) {
    JS::RootedObject array(cx, &rval.toObject());
    for (std::size_t i = 0; i < type->results.size(); ++i) {
      JS::RootedValue element(cx);
      // Stops at the first element that cannot be read, so the list may be shorter than the
      // signature.
      if (!JS_GetElement(cx, array, static_cast<std::uint32_t>(i), &element)) break;
      convert(element, type->results[i]);
    }
  }
  // A conversion may have left an exception; a call without results converted nothing.
  if (!type->results.empty()) JS_ClearPendingException(cx);
  return results;
}

namespace {

// Reads an exported i64 global through its `value` property, which the engine presents as a
// BigInt. Anything else gives nullopt with the exception cleared.
std::optional<std::int64_t> read_i64_global(JSContext* cx, JS::HandleObject global) {
  JS::RootedValue value(cx);
  if (!JS_GetProperty(cx, global, "value", &value) || !value.isBigInt()) {
    JS_ClearPendingException(cx);
    return std::nullopt;
  }
  return JS::ToBigInt64(value.toBigInt());
}

// Sets an exported i64 global. The number has to be made a BigInt first, as the engine does not
// accept a plain number for an i64.
bool write_i64_global(JSContext* cx, JS::HandleObject global, std::int64_t v) {
  JS::BigInt* big = JS::NumberToBigInt(cx, v);
  if (big == nullptr) {
    JS_ClearPendingException(cx);
    return false;
  }
  JS::RootedValue value(cx, JS::BigIntValue(big));
  if (!JS_SetProperty(cx, global, "value", value)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return true;
}

}  // namespace

// Fuel left in the guest's own counter, or nullopt when the module was compiled without metering.
std::optional<std::int64_t> WasmInstance::fuel() {
  if (!roots_->fuel) return std::nullopt;
  return read_i64_global(thread_->context(), roots_->fuel);
}

// Writes the guest's counter first and mirrors it in state_ only on success, so that
// fuel_remaining does not claim fuel the guest never got. Returns false for a module without
// metering.
bool WasmInstance::set_fuel(std::int64_t fuel) {
  if (!roots_->fuel) return false;
  if (!write_i64_global(thread_->context(), roots_->fuel, fuel)) return false;
  state_.fuel_remaining = fuel;
  return true;
}

void WasmInstance::report_refused_growth() {
  JSContext* cx = thread_->context();
  // The call's own exception, if any, is reported after this.
  JS::AutoSaveExceptionState saved(cx);
  // The saved exception returns when this method ends, which matters because call() tells a trap
  // from proc_exit and a timeout by whether one is pending.
  const auto asked = read_i64_global(cx, roots_->grow_refused);
  // Zero stands for no refused growth. The global is set back to zero below, so that one refusal
  // is not reported again after the next call.
  if (!asked || *asked == 0) return;
  const auto bytes = static_cast<std::uint64_t>(*asked);
  // A growth past the guest's own declared maximum is the guest's business, not a limit.
  if (bytes > state_.limiter.memory_limit_bytes()) (void)state_.limiter.memory_growing(bytes);
  (void)write_i64_global(cx, roots_->grow_refused, 0);
}

// Current buffer of the guest's memory, or null without one. The memory methods go through here on
// each use, because a growth replaces the buffer.
JSObject* WasmInstance::memory_buffer() {
  if (!roots_->memory) return nullptr;
  // A growth detaches the old buffer of an unshared memory; a shared one keeps its
  // buffer at the old length, so it is fetched every time.
  JSObject* cached = roots_->buffer;
  // The cached buffer counts only while it is unshared and still attached; otherwise the property
  // is read again.
  if (cached != nullptr && JS::IsArrayBufferObject(cached) && !JS::IsDetachedArrayBufferObject(cached)) return cached;
  JSContext* cx = thread_->context();
  JS::RootedValue buffer(cx);
  if (!JS_GetProperty(cx, roots_->memory, "buffer", &buffer) || !buffer.isObject()) {
    JS_ClearPendingException(cx);
    roots_->buffer = nullptr;
    return nullptr;
  }
  roots_->buffer = &buffer.toObject();
  return roots_->buffer;
}

namespace {

// View of the buffer's raw bytes. It keeps nothing alive and must not be held across a call into
// the guest, which may grow the memory.
std::span<std::uint8_t> buffer_bytes(JSObject* buffer) {
  if (buffer == nullptr) return {};
  size_t length = 0;
  bool shared = false;
  std::uint8_t* data = nullptr;
  JS::GetArrayBufferMaybeSharedLengthAndData(buffer, &length, &shared, &data);
  return {data, length};
}

}  // namespace

std::optional<std::uint64_t> WasmInstance::memory_size() {
  JSObject* buffer = memory_buffer();
  if (buffer == nullptr) return std::nullopt;
  return buffer_bytes(buffer).size();
}

bool WasmInstance::write_memory(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  JSObject* buffer = memory_buffer();
  if (buffer == nullptr) return false;
  const auto mem = buffer_bytes(buffer);
  // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
  // could. With 65536 bytes of memory and offset 65530, 6 bytes are accepted and 10 refused.
  if (offset > mem.size() || bytes.size() > mem.size() - offset) return false;
  // An empty write at a valid offset succeeds without memcpy, which must not be given a null
  // pointer even for length zero.
  if (!bytes.empty()) std::memcpy(mem.data() + offset, bytes.data(), bytes.size());
  return true;
}

// Returns a copy, which stays valid when the memory later grows or the instance goes away. The
// range is tested before allocating, so an oversized length from the guest reserves nothing.
std::optional<std::vector<std::uint8_t>> WasmInstance::read_memory(std::uint64_t offset, std::uint64_t length) {
  JSObject* buffer = memory_buffer();
  if (buffer == nullptr) return std::nullopt;
  const auto mem = buffer_bytes(buffer);
  if (offset > mem.size() || length > mem.size() - offset) return std::nullopt;
  return std::vector<std::uint8_t>(mem.begin() + static_cast<std::ptrdiff_t>(offset),
                                   mem.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// Same range test as read_memory but without the copy: the span points into live guest memory, and
// writes through it are seen by the guest. Use it before the guest runs again and fetch a new one
// afterwards.
std::optional<std::span<std::uint8_t>> WasmInstance::memory_span(std::uint64_t offset, std::uint64_t length) {
  JSObject* buffer = memory_buffer();
  if (buffer == nullptr) return std::nullopt;
  const auto mem = buffer_bytes(buffer);
  if (offset > mem.size() || length > mem.size() - offset) return std::nullopt;
  return mem.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace kyr::core::runtime::wasm
