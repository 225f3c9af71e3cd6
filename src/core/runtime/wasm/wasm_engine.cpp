/*
 * Turns guest bytes into a compiled module that the engine threads can share. compile() reads the
 * binary, rewrites it for fuel or growth logging where needed, lowers the memory maximum, and only
 * then hands the final bytes to an engine thread. The threads are started once, by whichever call
 * needs them first, and are then dealt out in turn by next_thread().
 */
#include "core/runtime/wasm/wasm_engine.hpp"

#include <fmt/format.h>
#include <js/ArrayBuffer.h>
#include <jsapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>

#include "core/runtime/wasm/fuel_instrumentation.hpp"
#include "core/runtime/wasm/js_util.hpp"

namespace kyr::core::runtime::wasm {

Result<std::shared_ptr<WasmEngine>> WasmEngine::create(const WasmSecurityConfig& config) {
  return std::make_shared<WasmEngine>(config.fuel_metering, config.fuel_per_call,
                                      static_cast<std::size_t>(config.max_stack_bytes));
}

Result<void> WasmEngine::start() const {
  // Concurrent first callers wait here until one of them has finished, after which threads_ and
  // start_error_ no longer change and are read without a lock. A failed start is remembered, not
  // tried again.
  std::call_once(started_, [this] {
    auto threads = engine_threads(stack_quota_bytes_);
    if (threads) {
      threads_ = std::move(*threads);
    } else {
      start_error_ = threads.error();
    }
  });
  if (start_error_) return fail(*start_error_);
  return {};
}

EngineThread& WasmEngine::next_thread() const {
  // Every module was compiled by a started engine, and the threads are the process's.
  if (!start()) std::abort();
  // Relaxed order is enough, since the counter only spreads the load and guards no other data. A
  // compilation takes a turn as well as an instance.
  return *threads_[next_.fetch_add(1, std::memory_order_relaxed) % threads_.size()];
}

Result<std::shared_ptr<const WasmCompiledModule>> WasmEngine::compile(std::span<const std::uint8_t> bytes,
                                                                     std::optional<std::uint64_t> max_memory_bytes) const {
  auto info = read_wasm_binary(bytes);
  if (!info) return fail(CoreError::runtime(fmt::format("Failed to compile WASM module: {}", info.error())));
  auto compiled = std::make_shared<WasmCompiledModule>();
  compiled->stack_quota_bytes = stack_quota_bytes_;
  compiled->info = std::move(*info);
  // Growth logging is added only for guests that contain memory.grow. The fuel is capped at
  // INT64_MAX because the counter is signed: a larger unsigned value would turn negative in the
  // cast.
  const GuestRewrite rewrite{
      .fuel = fuel_metering_,
      .growth_log = compiled->info.memory_grow_sites > 0,
      .initial_fuel = static_cast<std::int64_t>(std::min<std::uint64_t>(start_fuel_, INT64_MAX)),
  };
  if (rewrite.fuel || rewrite.growth_log) {
    auto instrumented = instrument_guest(bytes, compiled->info, rewrite);
    if (!instrumented) {
      return fail(CoreError::runtime(fmt::format("Failed to compile WASM module: {}", instrumented.error())));
    }
    compiled->bytes = std::move(*instrumented);
    compiled->fuel_instrumented = rewrite.fuel;
  }
  const bool rewritten = rewrite.fuel || rewrite.growth_log;

  // Growth past the limit then fails inside the guest (memory.grow gives -1). Bytes not
  // rewritten are clamped straight from the caller's: one copy of a large module, not two.
  if (max_memory_bytes) {
    // Division rounds down, so a limit that is not a whole number of pages never admits more than
    // was asked for.
    const std::uint64_t limit_pages = *max_memory_bytes / kWasmPageSize;
    auto clamped = rewritten ? clamp_memory_maximum(compiled->bytes, limit_pages) : clamp_memory_maximum(bytes, limit_pages);
    if (clamped) {
      compiled->bytes = std::move(*clamped);
      compiled->memory_limit_pages = limit_pages;
    } else {
      compiled->clamp_error = std::move(clamped.error());
    }
  }
  // Reached with empty bytes only when neither the rewrite nor the clamp produced a copy.
  if (!rewritten && compiled->bytes.empty()) compiled->bytes.assign(bytes.begin(), bytes.end());
  // Has to come before next_thread(), which aborts the process if the threads cannot start.
  if (auto started = start(); !started) return fail(started.error());
  EngineThread& thread = next_thread();
  // The job borrows `compiled` and `thread` by reference, which holds because run_and_wait keeps
  // this frame alive until the job is done. Rooted objects and the context are used only inside
  // it, on the engine's own thread.
  auto job = [&thread, &compiled] {
    JSContext* cx = thread.context();
    JS::RootedObject module(cx);
    std::optional<std::string> error;
    JS::RootedObject global(cx, thread.global());
    if (!js_compile_module(cx, global, compiled->bytes, &module)) {
      error = take_pending_exception_text(cx, "compilation failed");
      if (error->find("out of memory") != std::string::npos) {
        // Code of earlier compilations may still await collection: collect and retry once.
        JS_GC(cx);
        error.reset();
        if (!js_compile_module(cx, global, compiled->bytes, &module)) {
          error = take_pending_exception_text(cx, "compilation failed");
        }
      }
    }
    // Every engine thread instantiates from this one compilation.
    if (!error) compiled->code = share_engine_code(module);
    return error;
  };
  auto outcome = thread.run_and_wait(std::move(job));
  if (!outcome) return fail(CoreError::runtime("Failed to compile WASM module: engine thread unavailable"));
  if (auto error = *outcome) return fail(CoreError::runtime(fmt::format("Failed to compile WASM module: {}", *error)));
  return std::shared_ptr<const WasmCompiledModule>(std::move(compiled));
}

}  // namespace kyr::core::runtime::wasm
