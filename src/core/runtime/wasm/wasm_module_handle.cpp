#include "core/runtime/wasm/wasm_module_handle.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/log/log.hpp"

namespace kyr::core::runtime::wasm {

namespace {

using boost::asio::awaitable;

const FuncType kAllocType{{ValType::I32}, {ValType::I32}};
const FuncType kDeallocType{{ValType::I32, ValType::I32}, {}};

std::string_view state_debug_name(ModuleLifecycleState state) {
  switch (state) {
    case ModuleLifecycleState::Loading:
      return "Loading";
    case ModuleLifecycleState::Initializing:
      return "Initializing";
    case ModuleLifecycleState::Ready:
      return "Ready";
    case ModuleLifecycleState::Degraded:
      return "Degraded";
    case ModuleLifecycleState::ShuttingDown:
      return "ShuttingDown";
    case ModuleLifecycleState::Stopped:
      return "Stopped";
    case ModuleLifecycleState::Failed:
      return "Failed";
  }
  return "Failed";
}

bool accepts_work(ModuleLifecycleState s) {
  return s == ModuleLifecycleState::Ready || s == ModuleLifecycleState::Degraded;
}

// --- Guest-side steps; each runs on the instance's engine thread. ---

struct GuestBuffer {
  std::int32_t ptr = 0;
  bool allocated = false;  // returned by kyr_alloc, so the guest may release it
};

Result<GuestBuffer> write_to_guest(WasmInstance& instance, std::span<const std::uint8_t> bytes,
                                   const CallLimit& limit) {
  if (!instance.memory_size()) return fail(CoreError::runtime("No memory export found in WASM module"));
  const auto length = bytes.size();
  if (instance.function("kyr_alloc", &kAllocType) != nullptr) {
    const auto alloc_failed = [&] {
      return CoreError::runtime(fmt::format("WASM module {} kyr_alloc failed for {} bytes (out of memory)",
                                            instance.state().module_id.to_string(), length));
    };
    if (length > static_cast<std::size_t>(INT32_MAX)) return fail(alloc_failed());
    const std::int32_t arg = static_cast<std::int32_t>(length);
    auto result = instance.call("kyr_alloc", {&arg, 1}, limit, false);
    if (!result) {
      if (result.error().kind() == CoreError::Kind::Timeout) return fail(std::move(result.error()));
      return fail(alloc_failed());
    }
    if (result->empty() || (*result)[0].i32 <= 0) return fail(alloc_failed());
    const std::int32_t ptr = (*result)[0].i32;
    if (!instance.write_memory(static_cast<std::uint64_t>(ptr), bytes)) return fail(alloc_failed());
    return GuestBuffer{ptr, true};
  }
  if (!instance.write_memory(WasmModuleHandle::kPayloadOffset, bytes)) {
    return fail(CoreError::runtime("Data too large for WASM memory"));
  }
  return GuestBuffer{static_cast<std::int32_t>(WasmModuleHandle::kPayloadOffset), false};
}

void dealloc_in_guest(WasmInstance& instance, std::int32_t ptr, std::int32_t length, const CallLimit& limit) {
  if (ptr <= 0 || length <= 0) return;
  if (instance.function("kyr_dealloc", &kDeallocType) == nullptr) return;
  const std::int32_t args[2] = {ptr, length};
  auto result = instance.call("kyr_dealloc", args, limit, false);
  if (!result) {
    KYR_LOG_DEBUG(kHandleLogTarget, "kyr_dealloc failed (non-fatal)",
                  {{"module_id", instance.state().module_id.to_string()},
                   {"ptr", ptr},
                   {"len", length},
                   {"error", result.error().to_string()}});
  }
}

// kyr_module_init or kyr_module_on_ready with its payload. False when on-ready is not
// exported (nothing ran).
Result<bool> run_ready_export(WasmInstance& instance, const Bytes& payload, bool is_init,
                              const CallLimit& limit) {
  const std::string id = instance.state().module_id.to_string();
  const std::string_view name = is_init ? "kyr_module_init" : "kyr_module_on_ready";
  const FuncType* type = instance.function(name);
  if (type == nullptr) {
    if (is_init) {
      return fail(CoreError::runtime(fmt::format("Module {} missing required 'kyr_module_init' function. Available exports: {}",
                                                 id, instance.export_list())));
    }
    KYR_LOG_DEBUG(kHandleLogTarget, fmt::format("Module {} does not export 'kyr_module_on_ready', skipping", id));
    return false;
  }
  const std::size_t params = type->params.size();
  const std::size_t results = type->results.size();
  KYR_LOG_DEBUG(kHandleLogTarget, fmt::format("{} function signature: {} params, {} results", is_init ? "Init" : "on_ready",
                                              params, results));
  std::vector<std::int32_t> args;
  std::optional<GuestBuffer> buffer;
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(payload.size(), INT32_MAX));
  if (params == 1) {
    args = {length};
  } else if (params == 2) {
    if (payload.empty()) {
      args = {0, 0};
    } else {
      auto written = write_to_guest(instance, payload, limit);
      if (!written) return fail(std::move(written.error()));
      buffer = *written;
      args = {written->ptr, length};
    }
  } else if (params >= 3) {
    return fail(CoreError::runtime(
        fmt::format("Unsupported {} function signature with {} parameters", is_init ? "init" : "on_ready", params)));
  }
  auto values = instance.call(name, args, limit);
  if (!values) return fail(std::move(values.error()));
  // Only a buffer the guest allocated is handed back to it.
  if (buffer && buffer->allocated) dealloc_in_guest(instance, buffer->ptr, length, limit);
  if (results == 0) return true;
  if (values->empty()) return true;
  const GuestValue& first = (*values)[0];
  if (first.type != ValType::I32) {
    return fail(CoreError::runtime(
        is_init ? fmt::format("Module {} initialization failed: init() returned unexpected type {}, expected i32", id,
                              first.debug_string())
                : fmt::format("Module {} on_ready failed: returned unexpected type {}, expected i32", id,
                              first.debug_string())));
  }
  if (first.i32 != 0) {
    return fail(CoreError::runtime(
        is_init ? fmt::format("Module {} initialization failed: init() returned non-zero code {}", id, first.i32)
                : fmt::format("Module {} on_ready failed: returned non-zero code {}", id, first.i32)));
  }
  KYR_LOG_DEBUG(kHandleLogTarget,
                fmt::format("Module {} {}() returned success code 0", id, is_init ? "init" : "on_ready"));
  return true;
}

struct Placement {
  std::int32_t message = 0;
  std::int32_t response = 0;
  std::int32_t capacity = 0;
  bool message_allocated = false;
  bool response_allocated = false;
};

Result<Placement> place_message(WasmInstance& instance, const Bytes& message, const CallLimit& limit) {
  if (!instance.memory_size()) return fail(CoreError::runtime("No memory export found in WASM module"));
  const std::uint64_t length = message.size();
  if (instance.function("kyr_alloc", &kAllocType) != nullptr) {
    auto out_of_memory = [&] {
      const std::string id = instance.state().module_id.to_string();
      KYR_LOG_WARN(kHandleLogTarget, fmt::format("kyr_alloc failed for module {} (out of memory)", id));
      return CoreError::runtime(fmt::format("WASM module {} allocation failed (out of memory)", id));
    };
    if (length > static_cast<std::uint64_t>(INT32_MAX)) return fail(out_of_memory());
    const auto arg = static_cast<std::int32_t>(length);
    auto first = instance.call("kyr_alloc", {&arg, 1}, limit, false);
    if (!first && first.error().kind() == CoreError::Kind::Timeout) return fail(std::move(first.error()));
    if (!first || first->empty() || (*first)[0].i32 <= 0) return fail(out_of_memory());
    Placement p;
    p.message = (*first)[0].i32;
    p.message_allocated = true;
    const auto capacity_arg = static_cast<std::int32_t>(WasmModuleHandle::kResponseCapacity);
    auto second = instance.call("kyr_alloc", {&capacity_arg, 1}, limit, false);
    if (!second && second.error().kind() == CoreError::Kind::Timeout) return fail(std::move(second.error()));
    const std::uint64_t size = instance.memory_size().value_or(0);
    const auto m = static_cast<std::uint64_t>(p.message);
    if (m + length > size || !instance.write_memory(m, message)) return fail(out_of_memory());
    if (second && !second->empty() && (*second)[0].i32 > 0) {
      p.response = (*second)[0].i32;
      p.capacity = capacity_arg;
      p.response_allocated = true;
      return p;
    }
    const std::uint64_t q = m + length + WasmModuleHandle::kResponseGap;
    if (q >= size) return fail(out_of_memory());
    p.response = static_cast<std::int32_t>(q);
    p.capacity = static_cast<std::int32_t>(std::min(size - q, WasmModuleHandle::kResponseCapacity));
    return p;
  }
  const std::uint64_t size = *instance.memory_size();
  if (length + WasmModuleHandle::kMessageOffset > size || !instance.write_memory(WasmModuleHandle::kMessageOffset, message)) {
    return fail(CoreError::runtime("Message too large for WASM memory"));
  }
  Placement p;
  p.message = static_cast<std::int32_t>(WasmModuleHandle::kMessageOffset);
  const std::uint64_t q = WasmModuleHandle::kMessageOffset + length + WasmModuleHandle::kResponseGap;
  p.response = static_cast<std::int32_t>(std::min<std::uint64_t>(q, INT32_MAX));
  p.capacity = static_cast<std::int32_t>(q >= size ? 0 : std::min(size - q, WasmModuleHandle::kResponseCapacity));
  return p;
}

Result<Bytes> handle_message(WasmInstance& instance, const Bytes& message, const CallLimit& limit) {
  Bytes response;
  if (instance.function("kyr_module_handle") != nullptr) {
    auto placed = place_message(instance, message, limit);
    if (!placed) return fail(std::move(placed.error()));
    const std::int32_t args[4] = {placed->message, static_cast<std::int32_t>(message.size()), placed->response,
                                  placed->capacity};
    auto values = instance.call("kyr_module_handle", args, limit);
    if (!values) return fail(std::move(values.error()));
    if (values->empty() || (*values)[0].type != ValType::I32) {
      return fail(CoreError::runtime(fmt::format("Invalid return value from WASM handle function in module {}",
                                                 instance.state().module_id.to_string())));
    }
    const std::int32_t n = (*values)[0].i32;
    if (n > 0 && n <= placed->capacity) {
      auto bytes = instance.read_memory(static_cast<std::uint64_t>(placed->response), static_cast<std::uint64_t>(n));
      if (!bytes) return fail(CoreError::runtime("Memory read out of bounds"));
      response = std::move(*bytes);
    }
    if (placed->message_allocated) {
      dealloc_in_guest(instance, placed->message, static_cast<std::int32_t>(message.size()), limit);
    }
    if (placed->response_allocated) dealloc_in_guest(instance, placed->response, placed->capacity, limit);
  }
  instance.state().current_topic.reset();
  instance.state().current_sender.reset();
  return response;
}

}  // namespace

Result<std::shared_ptr<WasmModuleHandle>> WasmModuleHandle::create(ModuleId id,
                                                                   std::shared_ptr<const WasmCompiledModule> module,
                                                                   std::shared_ptr<const WasmEngine> engine,
                                                                   WasmSecurityConfig config,
                                                                   std::shared_ptr<const tarn::TarnManifest> manifest,
                                                                   std::shared_ptr<WasmHostServices> services) {
  for (const auto& imp : module->info.imports) {
    if (imp.module.size() >= 5 && imp.module.starts_with("wasi_")) {
      if (config.enable_wasi) break;
      return fail(CoreError::configuration(fmt::format(
          "Module '{}' imports WASI functions but 'enable_wasi' is false in security config. Set 'enable_wasi: true' "
          "in the module's security configuration.",
          id.to_string())));
    }
  }
  // Growth past the limit then fails inside the guest (memory.grow gives -1). A module
  // compiled for this limit is used as it is; another is limited here (lowered: a
  // limit only ever lowers a maximum) and its threads compile the copy.
  const std::uint64_t limit_pages = config.max_memory_bytes / kWasmPageSize;
  if (module->memory_limit_pages != limit_pages) {
    auto copy = std::make_shared<WasmCompiledModule>(*module);
    copy->code.reset();
    if (auto clamped = clamp_memory_maximum(module->bytes, limit_pages)) {
      copy->bytes = std::move(*clamped);
      copy->memory_limit_pages = limit_pages;
      copy->clamp_error.reset();
    } else {
      copy->memory_limit_pages.reset();
      copy->clamp_error = std::move(clamped.error());
    }
    module = std::move(copy);
  }
  std::optional<std::string> clamp_error = module->clamp_error;
  return std::make_shared<WasmModuleHandle>(std::move(id), std::move(module), std::move(engine), std::move(config),
                                            std::move(clamp_error), std::move(manifest), std::move(services));
}

WasmModuleHandle::WasmModuleHandle(ModuleId id, std::shared_ptr<const WasmCompiledModule> module,
                                   std::shared_ptr<const WasmEngine> engine, WasmSecurityConfig config,
                                   std::optional<std::string> clamp_error,
                                   std::shared_ptr<const tarn::TarnManifest> manifest,
                                   std::shared_ptr<WasmHostServices> services)
    : module_id_(std::move(id)),
      module_(std::move(module)),
      engine_(std::move(engine)),
      config_(std::move(config)),
      clamp_error_(std::move(clamp_error)),
      manifest_(std::move(manifest)),
      host_services_(std::move(services)),
      home_(&engine_->next_thread()) {
  if (manifest_) deadlines_ = runtime::ServiceDeadlines(*manifest_);
  usage_.memory_limit_bytes = config_.max_memory_bytes;
  usage_.fuel_limit = config_.fuel_per_call;
  pool_.reserve(kMaxPoolSize);
}

void WasmModuleHandle::set_event_bus(std::shared_ptr<EventBusService> event_bus) {
  std::lock_guard lock(event_bus_mutex_);
  event_bus_ = std::move(event_bus);
}

void WasmModuleHandle::set_host_context(boost::asio::any_io_executor executor,
                                        std::shared_ptr<const std::vector<std::string>> declared_capabilities) {
  std::lock_guard lock(event_bus_mutex_);
  // The gate is taken now, while the run time certainly exists.
  executor_gate_ = executor_gate(executor);
  executor_ = std::move(executor);
  declared_capabilities_ = std::move(declared_capabilities);
}

std::shared_ptr<EventBusService> WasmModuleHandle::event_bus() const {
  std::lock_guard lock(event_bus_mutex_);
  return event_bus_;
}

void WasmModuleHandle::set_wasi_config(WasiConfig config) {
  std::lock_guard lock(wasi_mutex_);
  wasi_config_ = std::move(config);
}

void WasmModuleHandle::set_pending_message(std::optional<std::string> topic, std::optional<std::string> sender) {
  std::lock_guard lock(pending_mutex_);
  pending_topic_ = std::move(topic);
  pending_sender_ = std::move(sender);
}

WasmModuleHandle::~WasmModuleHandle() { WasmInstancePtr warm(warm_.exchange(nullptr)); }

std::size_t WasmModuleHandle::pooled() const {
  std::lock_guard lock(pool_mutex_);
  return pool_.size() + (warm_.load() != nullptr ? 1 : 0);
}

WasmUsageStats WasmModuleHandle::usage() const {
  std::lock_guard lock(usage_mutex_);
  return usage_;
}

// What an engine job hands back: the instance it ran in (null when none could be
// built) and the step's result.
template <class T>
struct WasmModuleHandle::Outcome {
  WasmInstancePtr instance;
  Result<T> result;
};

std::optional<CoreError> WasmModuleHandle::instance_refusal() const {
  if (config_.fuel_metering && !module_->fuel_instrumented) {
    return CoreError::runtime("Failed to set fuel yield interval: fuel metering is disabled in the engine");
  }
  if (clamp_error_) {
    if (!module_->info.memories.empty()) {
      // The initial allocation is what the limit refuses; say so as for any growth.
      (void)WasmResourceLimiter(config_.max_memory_bytes)
          .memory_growing(module_->info.memories.front().min_pages * kWasmPageSize);
    }
    return CoreError::runtime(fmt::format("Failed to instantiate WASM module {}: {}", id_text(), *clamp_error_));
  }
  return std::nullopt;
}

Result<WasmInstancePtr> WasmModuleHandle::build_instance(EngineThread& thread, const CallLimit& limit,
                                                         const std::shared_ptr<const Bytes>& init_payload) {
  std::unique_ptr<WasiContext> wasi;
  if (config_.enable_wasi) {
    WasiConfig wasi_config;
    {
      std::lock_guard lock(wasi_mutex_);
      wasi_config = wasi_config_;
    }
    std::string dirs = "[";
    for (std::size_t i = 0; i < wasi_config.preopened_dirs.size(); ++i) {
      dirs += fmt::format("{}\"{}\"", i ? ", " : "", wasi_config.preopened_dirs[i]);
    }
    dirs += "]";
    KYR_LOG_DEBUG(kHandleLogTarget, fmt::format("Creating WASI context for module {} with capabilities: stdio={}, env={}, dirs={}",
                                                id_text(), wasi_config.inherit_stdio, wasi_config.inherit_env, dirs));
    auto built = build_wasi_p1_context(wasi_config);
    if (!built) return fail(std::move(built.error()));
    wasi = std::move(*built);
  }
  WasmStoreState state{module_id_,      std::nullopt,  std::nullopt,
                       WasmResourceLimiter(config_.max_memory_bytes), config_.capabilities,
                       std::nullopt,    std::move(wasi), host_services_, event_bus()};
  {
    std::lock_guard lock(event_bus_mutex_);
    state.executor = executor_;
    state.executor_gate = executor_gate_;
    state.declared_capabilities = declared_capabilities_;
  }
  state.host_wait = config_.execution_timeout;
  // A start function runs during instantiation: bound it like any guest call, so that
  // an endless one cannot hold the engine thread when no fuel runs out.
  thread.arm(limit.deadline);
  auto created = WasmInstance::create(thread, module_, std::move(state));
  if (thread.disarm() && !created) {
    return fail(CoreError::timeout("WASM instantiation", limit.timeout, fmt::format("Module {}", id_text())));
  }
  if (!created) return fail(std::move(created.error()));
  WasmInstancePtr instance = std::move(*created);
  // An instrumented guest of a module without metering runs with a counter that never
  // runs out.
  const auto fuel = static_cast<std::int64_t>(config_.fuel_per_call);
  if (instance->fuel() && !instance->set_fuel(config_.fuel_metering ? fuel : INT64_MAX)) {
    return fail(CoreError::runtime("Failed to set fuel limit: no fuel counter"));
  }
  instances_created_.fetch_add(1);
  if (init_payload) {
    auto ran = run_ready_export(*instance, *init_payload, true, limit);
    if (!ran) return fail(std::move(ran.error()));
    // What follows gets a full call's worth of fuel.
    if (config_.fuel_metering) (void)instance->set_fuel(fuel);
  }
  return instance;
}

WasmInstancePtr WasmModuleHandle::take_pooled() {
  WasmInstancePtr instance;
  {
    std::unique_lock lock(pool_mutex_, std::try_to_lock);
    if (lock.owns_lock() && !pool_.empty()) {
      instance = std::move(pool_.back());
      pool_.pop_back();
      pool_hits_.fetch_add(1);
      if (!pool_.empty()) return instance;
    }
  }
  if (!instance) {
    instance.reset(warm_.exchange(nullptr));
    if (instance) pool_hits_.fetch_add(1);
  }
  keep_warm();
  return instance;
}

void WasmModuleHandle::keep_warm() {
  if (warm_.load() != nullptr || warming_.load() || pool_closed_.load()) return;
  {
    std::unique_lock lock(pool_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !pool_.empty()) return;
  }
  std::shared_ptr<const Bytes> payload;
  {
    std::lock_guard lock(init_mutex_);
    payload = init_payload_;
  }
  // Only an initialised module's instances are ready for messages.
  if (!payload || !accepts_work(lifecycle_->state()) || instance_refusal()) return;
  if (warming_.exchange(true)) return;
  EngineThread& thread = *home_;
  auto warm = [weak = weak_from_this(), &thread, payload = std::move(payload)] {
    auto self = weak.lock();
    if (!self) return;
    EngineThread::Running running(thread, self.get());
    const auto timeout = self->config_.execution_timeout;
    auto built = self->build_instance(thread, CallLimit{deadline_after(timeout), timeout}, payload);
    if (built) {
      WasmInstancePtr replaced(self->warm_.exchange(built->release()));
      if (self->pool_closed_.load()) {
        // A shutdown that ran meanwhile may have missed it.
        WasmInstancePtr dropped(self->warm_.exchange(nullptr));
      }
    } else {
      KYR_LOG_DEBUG(kHandleLogTarget, fmt::format("Module {}: warm instance not built: {}", self->id_text(),
                                                  built.error().to_string()));
    }
    self->warming_.store(false);
  };
  (void)thread.submit(std::move(warm), this);
}

template <class T, class Step>
awaitable<WasmModuleHandle::Outcome<T>> WasmModuleHandle::run_entry(WasmInstancePtr instance, bool replay_init,
                                                                    Step step,
                                                                    std::optional<std::chrono::nanoseconds> timeout) {
  if (!instance) {
    if (auto refused = instance_refusal()) co_return Outcome<T>{nullptr, fail(std::move(*refused))};
  }
  std::shared_ptr<const Bytes> payload;
  if (!instance && replay_init) {
    std::lock_guard lock(init_mutex_);
    payload = init_payload_;
  }
  EngineThread& thread = instance ? instance->thread() : *home_;
  const auto limit_ns = timeout.value_or(config_.execution_timeout);
  auto job = [self = shared_from_this(), &thread, instance = std::move(instance), payload = std::move(payload),
              step = std::move(step), limit_ns]() mutable -> Outcome<T> {
    // A wait of the guest's may let the thread run other modules' work, never more of
    // this module's.
    EngineThread::Running running(thread, self.get());
    // One deadline for everything this job runs: instantiation, init, the allocator
    // calls, the entry point and the releases.
    const CallLimit limit{deadline_after(limit_ns), limit_ns};
    if (!instance) {
      auto built = self->build_instance(thread, limit, payload);
      if (!built) return Outcome<T>{nullptr, fail(std::move(built.error()))};
      instance = std::move(*built);
    } else if (self->config_.fuel_metering) {
      // Top the counter up to a full call's worth; a failure leaves it as it is.
      const auto fuel = static_cast<std::int64_t>(self->config_.fuel_per_call);
      if (instance->state().fuel_remaining.value_or(0) < fuel) (void)instance->set_fuel(fuel);
    }
    Result<T> result = step(*instance, limit);
    return Outcome<T>{std::move(instance), std::move(result)};
  };
  auto outcome = co_await thread.run(std::move(job), this);
  if (!outcome) {
    co_return Outcome<T>{
        nullptr, fail(CoreError::runtime(fmt::format("Engine thread failed: {}", outcome.error().to_string())))};
  }
  co_return std::move(*outcome);
}

awaitable<Result<WasmInstancePtr>> WasmModuleHandle::get_instance(bool for_init) {
  auto self = shared_from_this();
  if (WasmInstancePtr pooled = take_pooled()) co_return pooled;
  auto nothing = [](WasmInstance&, const CallLimit&) -> Result<bool> { return true; };
  auto outcome = co_await run_entry<bool>(nullptr, !for_init, std::move(nothing));
  if (!outcome.result) co_return fail(std::move(outcome.result.error()));
  co_return std::move(outcome.instance);
}

void WasmModuleHandle::return_instance(WasmInstancePtr instance) {
  std::unique_lock lock(pool_mutex_, std::try_to_lock);
  const std::size_t idle = pool_.size() + (warm_.load() != nullptr ? 1 : 0);
  if (!lock.owns_lock() || pool_closed_.load() || idle >= kMaxPoolSize) return;
  instance->state().current_topic.reset();
  instance->state().current_sender.reset();
  pool_.push_back(std::move(instance));
}

namespace {

// The bookkeeping after a successful call.
Result<void> record_usage(std::mutex& mutex, WasmUsageStats& usage, WasmInstance& instance,
                          const WasmSecurityConfig& config) {
  std::lock_guard lock(mutex);
  if (config.fuel_metering) {
    const auto left = instance.state().fuel_remaining;
    if (!left) return fail(CoreError::runtime("Failed to get fuel: fuel metering is disabled in the engine"));
    const auto per_call = static_cast<std::int64_t>(config.fuel_per_call);
    usage.fuel_consumed = *left > per_call ? 0 : static_cast<std::uint64_t>(per_call - *left);
  }
  usage.memory_used_bytes = instance.state().limiter.granted_memory_bytes();
  ++usage.calls;
  return {};
}

}  // namespace

awaitable<Result<void>> WasmModuleHandle::init(Bytes payload) {
  auto self = shared_from_this();
  if (auto moved = lifecycle_->transition(ModuleLifecycleState::Initializing); !moved) co_return fail(moved.error());
  auto shared = std::make_shared<const Bytes>(std::move(payload));
  auto run = [shared](WasmInstance& instance, const CallLimit& limit) {
    return run_ready_export(instance, *shared, true, limit);
  };
  auto outcome = co_await run_entry<bool>(take_pooled(), false, std::move(run));
  if (!outcome.result) co_return fail(std::move(outcome.result.error()));
  if (auto recorded = record_usage(usage_mutex_, usage_, *outcome.instance, config_); !recorded) {
    co_return fail(recorded.error());
  }
  return_instance(std::move(outcome.instance));
  {
    std::lock_guard lock(init_mutex_);
    init_payload_ = std::move(shared);
  }
  if (auto moved = lifecycle_->transition(ModuleLifecycleState::Ready); !moved) co_return fail(moved.error());
  KYR_LOG_DEBUG(kHandleLogTarget, fmt::format("WASM module initialized: {}", id_text()));
  co_return Result<void>{};
}

awaitable<Result<void>> WasmModuleHandle::on_ready(Bytes payload) {
  auto self = shared_from_this();
  auto run = [payload = std::move(payload)](WasmInstance& instance, const CallLimit& limit) {
    return run_ready_export(instance, payload, false, limit);
  };
  auto outcome = co_await run_entry<bool>(take_pooled(), true, std::move(run));
  if (!outcome.result) {
    outcome.instance.reset();
    keep_warm();
    co_return fail(std::move(outcome.result.error()));
  }
  if (*outcome.result) {
    if (auto recorded = record_usage(usage_mutex_, usage_, *outcome.instance, config_); !recorded) {
      co_return fail(recorded.error());
    }
  }
  return_instance(std::move(outcome.instance));
  if (*outcome.result) KYR_LOG_DEBUG(kHandleLogTarget, fmt::format("WASM module on_ready completed: {}", id_text()));
  co_return Result<void>{};
}

awaitable<Result<Bytes>> WasmModuleHandle::handle(Bytes message) {
  auto self = shared_from_this();
  const ModuleLifecycleState state = lifecycle_->state();
  if (!accepts_work(state)) {
    co_return fail(CoreError::runtime(
        fmt::format("Module {} not ready to handle messages (state: {})", id_text(), state_debug_name(state))));
  }
  std::optional<std::string> topic;
  std::optional<std::string> sender;
  {
    std::lock_guard lock(pending_mutex_);
    topic = std::exchange(pending_topic_, std::nullopt);
    sender = std::exchange(pending_sender_, std::nullopt);
  }
  // A service's declared time-out bounds its handler as the execution time-out does.
  const auto limit = deadlines_.limit_for(topic.value_or(std::string()), config_.execution_timeout);
  auto run = [message = std::move(message), topic, sender](WasmInstance& instance,
                                                           const CallLimit& limit) mutable -> Result<Bytes> {
    instance.state().current_topic = std::move(topic);
    instance.state().current_sender = std::move(sender);
    auto response = handle_message(instance, message, limit);
    instance.state().current_topic.reset();
    instance.state().current_sender.reset();
    return response;
  };
  auto outcome = co_await run_entry<Bytes>(take_pooled(), true, std::move(run), limit);
  if (!outcome.result) {
    if (!outcome.instance) {
      // No instance was had: the message context stays for the next attempt.
      std::lock_guard lock(pending_mutex_);
      if (!pending_topic_ && !pending_sender_) {
        pending_topic_ = std::move(topic);
        pending_sender_ = std::move(sender);
      }
    }
    // The failed instance is dropped; the pool gets a fresh one off this path.
    outcome.instance.reset();
    keep_warm();
    co_return fail(std::move(outcome.result.error()));
  }
  if (auto recorded = record_usage(usage_mutex_, usage_, *outcome.instance, config_); !recorded) {
    co_return fail(recorded.error());
  }
  return_instance(std::move(outcome.instance));
  co_return std::move(*outcome.result);
}

awaitable<Result<void>> WasmModuleHandle::shutdown() {
  auto self = shared_from_this();
  (void)lifecycle_->transition(ModuleLifecycleState::ShuttingDown);
  WasmInstancePtr last;
  {
    std::lock_guard lock(pool_mutex_);
    pool_closed_.store(true);
    if (!pool_.empty()) {
      last = std::move(pool_.back());
      pool_.pop_back();
      pool_hits_.fetch_add(1);
    }
    pool_.clear();
  }
  WasmInstancePtr warm(warm_.exchange(nullptr));
  if (!last && warm) {
    last = std::move(warm);
    pool_hits_.fetch_add(1);
  }
  warm.reset();
  if (last && last->function("kyr_module_shutdown") != nullptr) {
    auto run = [](WasmInstance& instance, const CallLimit& limit) {
      (void)instance.call("kyr_module_shutdown", {}, limit);
      return Result<bool>(true);
    };
    (void)co_await run_entry<bool>(std::move(last), false, std::move(run));
  }
  last.reset();
  if (auto moved = lifecycle_->transition(ModuleLifecycleState::Stopped); !moved) co_return fail(moved.error());
  KYR_LOG_DEBUG(kHandleLogTarget, fmt::format("WASM module shut down: {}", id_text()));
  co_return Result<void>{};
}

awaitable<void> WasmModuleHandle::settled() {
  auto self = shared_from_this();
  // The home thread runs its jobs in order: a job queued behind the build ends after
  // it, the build's own release of the handle included. Not awaited on that thread,
  // where the job would run at once.
  // The last pass starts after the build has ended, so that it follows the whole job.
  if (!warming_.load()) co_return;
  for (;;) {
    const bool building = warming_.load();
    auto nothing = [] { return true; };
    (void)co_await home_->run(std::move(nothing));
    if (!building) co_return;
  }
}

nlohmann::json WasmModuleHandle::module_info() const {
  const ModuleLifecycleState state = lifecycle_->state();
  const auto created = instances_created_.load();
  const auto hits = pool_hits_.load();
  nlohmann::json performance = nlohmann::json::object();
  performance["instances_created"] = created;
  performance["pool_hits"] = hits;
  const double rate = created == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(created) * 100.0;
  performance["pool_hit_rate_percent"] = std::isfinite(rate) ? nlohmann::json(rate) : nlohmann::json(nullptr);
  performance["max_pool_size"] = kMaxPoolSize;
  const auto& c = config_.capabilities;
  nlohmann::json info = nlohmann::json::object();
  info["module_id"] = id_text();
  info["name"] = module_id_.name;
  info["version"] = module_id_.version;
  info["runtime"] = "wasm";
  info["initialized"] = accepts_work(state);
  info["lifecycle_state"] = state_debug_name(state);
  info["capabilities"] = {{"message_bus", c.message_bus},   {"kv_store", c.kv_store},
                          {"kv_watch", c.kv_watch},         {"event_bus", c.event_bus},
                          {"logging", c.logging},           {"asset_access", c.asset_access},
                          {"network_access", c.network_access}, {"filesystem_access", c.filesystem_access},
                          {"observability", c.observability}};
  info["performance"] = std::move(performance);
  return info;
}

awaitable<Result<bool>> WasmModuleHandle::health_check() {
  if (!accepts_work(lifecycle_->state())) co_return false;
  std::lock_guard lock(usage_mutex_);
  const bool memory_ok = usage_.memory_used_bytes < usage_.memory_limit_bytes * 90 / 100;
  const bool fuel_ok = !config_.fuel_metering || usage_.fuel_consumed < usage_.fuel_limit * 90 / 100;
  co_return memory_ok && fuel_ok;
}

}  // namespace kyr::core::runtime::wasm
