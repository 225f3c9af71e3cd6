#pragma once
// The threads that run guest code. The engine's contexts are single-threaded, so each
// engine thread owns one context for the life of the process, and every instance lives
// on one of them: all its work (instantiation, calls, memory access, destruction) is a
// job on that thread. A guest call that blocks blocks its engine thread, never an
// Asio worker.
#include <chrono>
#include <condition_variable>
#include <future>
#include <type_traits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "core/errors/core_error.hpp"

struct JSContext;
class JSObject;

namespace kyr::core::runtime::wasm {

struct WasmCompiledModule;

inline constexpr std::string_view kEngineName = "SpiderMonkey";

class EngineThread {
 public:
  // Started by engine_threads(); lives until the process ends.
  explicit EngineThread(std::size_t stack_quota_bytes);
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  [[nodiscard]] BlockingPool& pool() { return pool_; }
  // Runs `fn` on this thread and blocks the caller until it returns; nothing when the
  // thread takes no more work. Not for Asio workers (use run_blocking) nor this thread.
  template <class F>
  std::optional<std::invoke_result_t<F&>> run_and_wait(F fn) {
    std::promise<std::invoke_result_t<F&>> promise;
    auto done = promise.get_future();
    auto job = [&fn, &promise] { promise.set_value(fn()); };
    if (!pool_.submit(std::move(job))) return std::nullopt;
    return done.get();
  }
  // On this thread only.
  [[nodiscard]] JSContext* context() const { return cx_; }
  [[nodiscard]] JSObject* global() const;
  // The engine's compiled form of `module` on this thread, compiled on first use and
  // kept while the module lives. Null with the engine's exception pending on failure.
  JSObject* compiled_module(const std::shared_ptr<const WasmCompiledModule>& module);
  // Empty when the context was created; otherwise why not.
  [[nodiscard]] const std::optional<std::string>& start_error() const { return start_error_; }

  // On this thread: limits the stack of the guest code that runs next, kept below what
  // the thread really has so that a large setting cannot overflow it.
  void use_stack_quota(std::size_t bytes);

  // Bounds the guest call about to run on this thread: once `timeout` has passed the
  // running code is interrupted. disarm() says whether that happened.
  void arm(std::chrono::nanoseconds timeout);
  bool disarm();
  // On this thread, from the interrupt callback: whether to stop the running code.
  [[nodiscard]] bool interrupt_requested() const;
  // At process exit: releases the context on its thread and waits for that. Jobs that
  // arrive later find no context and must not touch the engine.
  void stop();

 private:
  void watchdog(std::stop_token stop);

  BlockingPool pool_{1};
  JSContext* cx_ = nullptr;
  struct Roots;
  Roots* roots_ = nullptr;  // owned by the engine thread
  std::optional<std::string> start_error_;
  std::size_t stack_quota_ = 0;      // on this thread only
  std::size_t stack_capacity_ = 0;   // usable bytes of this thread's stack

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::steady_clock::time_point sleeping_until_ = std::chrono::steady_clock::time_point::max();
  bool fired_ = false;
  std::jthread watchdog_;
};

// The process-wide engine threads, started on first use (later calls get the same
// threads; each job then sets its own engine's stack quota). Fails when the engine
// cannot start.
Result<std::vector<EngineThread*>> engine_threads(std::size_t stack_quota_bytes);

// The engine's pending exception on this thread as text, cleared; `fallback` when none.
std::string take_pending_exception_text(JSContext* cx, std::string_view fallback);

}  // namespace kyr::core::runtime::wasm
