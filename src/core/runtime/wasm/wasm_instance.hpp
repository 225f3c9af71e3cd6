#pragma once
// One instantiated guest: the engine's instance on its engine thread, its store state
// and the operations on it. Every member function runs on the instance's engine thread;
// the owning pointer releases the instance there too.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/async/executor_gate.hpp"
#include "core/errors/core_error.hpp"
#include "core/runtime/wasm/engine_thread.hpp"
#include "core/event_bus/event_bus_service.hpp"
#include "core/runtime/wasm/wasi_context.hpp"
#include "core/runtime/wasm/wasm_host_services.hpp"
#include "core/runtime/wasm/wasm_binary.hpp"
#include "core/runtime/wasm/wasm_engine.hpp"
#include "core/runtime/wasm/wasm_security_config.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::runtime::wasm {

inline constexpr std::string_view kHandleLogTarget = "kyr_core::runtime::wasm::handle";

// The state each instance owns; the host functions reach it through their callee.
struct WasmStoreState {
  ModuleId module_id;
  std::optional<std::string> current_topic;
  std::optional<std::string> current_sender;
  WasmResourceLimiter limiter;
  WasmCapabilities capabilities;
  // The fuel counter after the last call, for an instrumented guest.
  std::optional<std::int64_t> fuel_remaining;
  // Present exactly when the module has WASI enabled.
  std::unique_ptr<WasiContext> wasi;
  // What the host functions reach: copies of the handle's handles.
  std::shared_ptr<WasmHostServices> host_services;
  std::shared_ptr<EventBusService> event_bus;
  // Where the host functions run their service calls while the engine thread waits,
  // and how long it waits at most.
  boost::asio::any_io_executor executor;
  // Closed once the executor's io_context is going: a guest call still running then
  // (its caller gave up waiting) must not hand work to it.
  std::shared_ptr<ExecutorGate> executor_gate;
  std::chrono::nanoseconds host_wait{std::chrono::seconds(30)};
  // The capability names the module's manifest declares (the caller context of the
  // events it publishes).
  std::shared_ptr<const std::vector<std::string>> declared_capabilities;
};

// A result of a guest call.
struct GuestValue {
  ValType type = ValType::I32;
  std::int32_t i32 = 0;  // I32 only
  std::string text;      // the value as the engine prints it
  // "I32(5)", "I64(0)", ...
  [[nodiscard]] std::string debug_string() const;
};

// The time bound of guest calls: when they must end, and the limit a Timeout reports.
struct CallLimit {
  Deadline deadline;
  std::chrono::nanoseconds timeout;
};

class WasmInstance;
struct WasmInstanceDeleter {
  void operator()(WasmInstance* instance) const;
};
using WasmInstancePtr = std::unique_ptr<WasmInstance, WasmInstanceDeleter>;

class WasmInstance {
 public:
  // Instantiates `module` (with its memory maxima already clamped) on `thread`, linking
  // the thirteen `kyr` host functions and, with a WASI context, the WASI functions.
  // Fails with Runtime "Failed to instantiate WASM module {}: {}", also for an import of
  // either set declared with other types and for a table declared with 100000 or more
  // elements.
  static Result<WasmInstancePtr> create(EngineThread& thread, std::shared_ptr<const WasmCompiledModule> module,
                                        WasmStoreState state);

  WasmInstance(const WasmInstance&) = delete;
  WasmInstance& operator=(const WasmInstance&) = delete;
  ~WasmInstance();

  [[nodiscard]] EngineThread& thread() const { return *thread_; }
  [[nodiscard]] WasmStoreState& state() { return state_; }
  [[nodiscard]] const WasmBinaryInfo& info() const { return module_->info; }
  // Export names in module order joined by ", ".
  [[nodiscard]] std::string export_list() const;
  // The function export `name` when it exists and, if given, has exactly `type`.
  [[nodiscard]] const FuncType* function(std::string_view name, const FuncType* type = nullptr) const;

  // Calls the export under `timeout`; every failure is a CoreError with the texts of
  // the guest-call contract (Runtime, or Timeout when the time ran out).
  // `log_failure` false keeps a failed call out of the ERROR log (allocator calls).
  Result<std::vector<GuestValue>> call(std::string_view name, std::span<const std::int32_t> args,
                                       std::chrono::nanoseconds timeout, bool log_failure = true);
  // The same under `limit`, whose deadline the calls of one message share.
  Result<std::vector<GuestValue>> call(std::string_view name, std::span<const std::int32_t> args,
                                       const CallLimit& limit, bool log_failure = true);

  // The fuel counter of an instrumented guest; nullopt without one.
  [[nodiscard]] std::optional<std::int64_t> fuel();
  bool set_fuel(std::int64_t fuel);

  // Size in bytes of the exported memory; nullopt without one.
  [[nodiscard]] std::optional<std::uint64_t> memory_size();
  // Bounds-checked copies; false when out of bounds or there is no memory.
  bool write_memory(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> read_memory(std::uint64_t offset, std::uint64_t length);
  // The exported memory's bytes [offset, offset + length) in place, checked before
  // anything is sized by `length`; nullopt when out of bounds or there is no memory.
  // Valid until guest code or the engine runs again on this thread.
  std::optional<std::span<std::uint8_t>> memory_span(std::uint64_t offset, std::uint64_t length);

  // Drops the references to the host's services; only the engine objects remain.
  void release_host_state();

 private:
  WasmInstance(EngineThread& thread, std::shared_ptr<const WasmCompiledModule> module, WasmStoreState state);
  struct Roots;
  // Gives a growth the guest saw refused since the last call to the limiter, which logs
  // it when it is over the limit, and clears the guest's record.
  void report_refused_growth();
  // The engine's function of export `e`, looked up once; null on failure.
  JSObject* export_function(const WasmExport& e);
  // The memory's current buffer, fetched again only after a growth replaced it.
  JSObject* memory_buffer();

  EngineThread* thread_;
  std::shared_ptr<const WasmCompiledModule> module_;
  WasmStoreState state_;
  std::unique_ptr<Roots> roots_;
};

}  // namespace kyr::core::runtime::wasm
