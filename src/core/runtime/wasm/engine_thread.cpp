#include "core/runtime/wasm/engine_thread.hpp"

#include <fmt/format.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Stack.h>
#include <jsapi.h>

#include <pthread.h>

#include <algorithm>
#include <unordered_map>

#include "core/runtime/wasm/js_util.hpp"
#include "core/runtime/wasm/wasm_engine.hpp"
#include <cstdlib>
#include <future>

namespace kyr::core::runtime::wasm {

namespace {

// What the calling thread's stack can hold, less a margin for the engine's own frames
// beyond the guest's limit.
std::size_t usable_stack_bytes() {
  constexpr std::size_t kMargin = 256 * 1024;
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base = nullptr;
    (void)pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
  }
  return size > 2 * kMargin ? size - kMargin : kMargin;
}


constexpr std::size_t kEngineThreadCount = 4;

JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

thread_local EngineThread* t_current = nullptr;

bool on_interrupt(JSContext*) {
  // Returning false ends the running code with an uncatchable termination.
  return t_current == nullptr || !t_current->interrupt_requested();
}

}  // namespace

struct EngineThread::Roots {
  explicit Roots(JSContext* cx, JSObject* g) : global(cx, g) {}
  JS::PersistentRootedObject global;
  struct Compiled {
    std::weak_ptr<const WasmCompiledModule> module;
    std::unique_ptr<JS::PersistentRootedObject> object;
  };
  std::unordered_map<const WasmCompiledModule*, Compiled> modules;
};

JSObject* EngineThread::compiled_module(const std::shared_ptr<const WasmCompiledModule>& module) {
  auto& cache = roots_->modules;
  if (auto it = cache.find(module.get()); it != cache.end()) {
    if (auto alive = it->second.module.lock(); alive == module) return it->second.object->get();
    cache.erase(it);
  }
  std::erase_if(cache, [](const auto& entry) { return entry.second.module.expired(); });
  JS::RootedObject global(cx_, roots_->global);
  JS::RootedObject compiled(cx_);
  if (!js_compile_module(cx_, global, module->bytes, &compiled)) return nullptr;
  cache.emplace(module.get(), Roots::Compiled{module, std::make_unique<JS::PersistentRootedObject>(cx_, compiled)});
  return compiled;
}

EngineThread::EngineThread(std::size_t stack_quota_bytes) {
  std::promise<void> started;
  auto done = started.get_future();
  auto start = [this, stack_quota_bytes, &started] {
    t_current = this;
    cx_ = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (cx_ == nullptr) {
      start_error_ = "context creation failed";
    } else {
      stack_capacity_ = usable_stack_bytes();
      use_stack_quota(stack_quota_bytes);
      if (!JS::InitSelfHostedCode(cx_)) {
        start_error_ = "self-hosted code initialisation failed";
      } else if (!JS_AddInterruptCallback(cx_, on_interrupt)) {
        start_error_ = "interrupt callback installation failed";
      } else {
        JS::RealmOptions options;
        JSObject* global = JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
        if (global == nullptr) {
          start_error_ = "global object creation failed";
        } else {
          roots_ = new Roots(cx_, global);
          // The thread stays in this realm for its whole life.
          (void)JS::EnterRealm(cx_, global);
        }
      }
    }
    started.set_value();
  };
  if (!pool_.submit(std::move(start))) {
    start_error_ = "engine thread could not be started";
    return;
  }
  done.wait();
  watchdog_ = std::jthread([this](std::stop_token stop) { watchdog(std::move(stop)); });
}

void EngineThread::use_stack_quota(std::size_t bytes) {
  bytes = std::min(bytes, stack_capacity_);
  if (bytes == stack_quota_ || cx_ == nullptr) return;
  JS_SetNativeStackQuota(cx_, bytes);
  stack_quota_ = bytes;
}

JSObject* EngineThread::global() const { return roots_ ? roots_->global.get() : nullptr; }

void EngineThread::arm(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // A timeout too large to add is no bound at all.
  const auto deadline = timeout > std::chrono::hours(24 * 365)
                            ? std::chrono::steady_clock::time_point::max()
                            : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  deadline_ = deadline;
  fired_ = false;
  // The watchdog is woken only when it would otherwise sleep past the new deadline, so
  // back-to-back calls cost no thread switch.
  if (deadline < sleeping_until_) changed_.notify_all();
}

bool EngineThread::disarm() {
  std::lock_guard lock(mutex_);
  deadline_.reset();
  return std::exchange(fired_, false);
}

bool EngineThread::interrupt_requested() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void EngineThread::watchdog(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!deadline_ || *deadline_ == std::chrono::steady_clock::time_point::max()) {
      sleeping_until_ = std::chrono::steady_clock::time_point::max();
      changed_.wait(lock);
      continue;
    }
    sleeping_until_ = *deadline_;
    changed_.wait_until(lock, sleeping_until_);
    if (deadline_ && *deadline_ <= std::chrono::steady_clock::now()) {
      fired_ = true;
      deadline_.reset();
      JS_RequestInterruptCallback(cx_);
    }
  }
}

void EngineThread::stop() {
  std::promise<void> stopped;
  auto done = stopped.get_future();
  auto release = [this, &stopped] {
    if (cx_ != nullptr) {
      delete roots_;
      roots_ = nullptr;
      JS_DestroyContext(cx_);
      cx_ = nullptr;
    }
    stopped.set_value();
  };
  if (pool_.submit(std::move(release))) done.wait();
  watchdog_.request_stop();
  {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  if (watchdog_.joinable()) watchdog_.join();
}

Result<std::vector<EngineThread*>> engine_threads(std::size_t stack_quota_bytes) {
  static std::once_flag once;
  static std::vector<EngineThread*> threads;
  static std::optional<std::string> error;
  std::call_once(once, [&] {
    if (!JS_Init()) {
      error = "JS_Init failed";
      return;
    }
    // The engine's own static state must not be torn down under running contexts.
    std::atexit([] {
      for (EngineThread* t : threads) t->stop();
      JS_ShutDown();
    });
    // Never destroyed: instances may be released up to process exit.
    for (std::size_t i = 0; i < kEngineThreadCount; ++i) {
      auto* t = new EngineThread(stack_quota_bytes);
      if (t->start_error()) {
        error = *t->start_error();
        return;
      }
      threads.push_back(t);
    }
  });
  if (error) return fail(CoreError::runtime(fmt::format("Failed to create {} engine: {}", kEngineName, *error)));
  return threads;
}

std::string take_pending_exception_text(JSContext* cx, std::string_view fallback) {
  if (!JS_IsExceptionPending(cx)) return std::string(fallback);
  JS::RootedValue exception(cx);
  if (!JS_GetPendingException(cx, &exception)) {
    JS_ClearPendingException(cx);
    return std::string(fallback);
  }
  JS_ClearPendingException(cx);
  JS::RootedString text(cx, JS::ToString(cx, exception));
  if (!text) {
    JS_ClearPendingException(cx);
    return std::string(fallback);
  }
  JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, text);
  if (!utf8) {
    JS_ClearPendingException(cx);
    return std::string(fallback);
  }
  return std::string(utf8.get());
}

}  // namespace kyr::core::runtime::wasm
