#pragma once
// The WebAssembly engine shared by a provider's modules: the engine threads, and
// compilation of a guest into a validated module.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/runtime/wasm/engine_thread.hpp"
#include "core/runtime/wasm/wasm_binary.hpp"
#include "core/runtime/wasm/wasm_security_config.hpp"

namespace kyr::core::runtime::wasm {

// The engine's compiled code of a module, shared by every engine thread.
struct EngineCode;

// A guest that passed validation: its bytes and the signatures read from them.
struct WasmCompiledModule {
  std::vector<std::uint8_t> bytes;
  WasmBinaryInfo info;  // of the guest as given, without the host's globals
  bool fuel_instrumented = false;
  // The limit in pages every memory maximum of `bytes` is lowered to; nothing when the
  // bytes are not limited, and then `clamp_error` says why when a limit was refused.
  std::optional<std::uint64_t> memory_limit_pages;
  std::optional<std::string> clamp_error;
  // The compiled form of exactly `bytes`; threads compile again when it is absent.
  std::shared_ptr<const EngineCode> code;
  // The engine's stack limit for guest calls; the engine threads are shared by every
  // engine, so each job applies the limit of the engine that compiled its module.
  std::size_t stack_quota_bytes = 0;
  // Refused growths are recorded for the host exactly when info.memory_grow_sites > 0.
  [[nodiscard]] bool logs_refused_growth() const { return info.memory_grow_sites > 0; }
};

class WasmEngine : public std::enable_shared_from_this<WasmEngine> {
 public:
  // The engine threads start on first use (the first compilation), not here: a host
  // without WebAssembly modules never pays for them.
  static Result<std::shared_ptr<WasmEngine>> create(const WasmSecurityConfig& config);

  // Validates and compiles `bytes` on an engine thread and waits for it; must not be
  // called from an engine thread. Fails with Runtime "Failed to compile WASM module: {}",
  // also for the features the runtime turns off (reference types, several memories,
  // and in function bodies threads, tail calls and exceptions), and with Runtime
  // "Failed to create SpiderMonkey engine: {}" when the engine threads cannot start.
  // With fuel metering, or when the guest grows its memory, the compiled bytes are the
  // guest rewritten (see fuel_instrumentation.hpp).
  // With `max_memory_bytes`, the memory maxima are lowered to it before compilation; a
  // memory minimum above it is kept in `clamp_error` and the module is compiled
  // unlimited, to be refused when instantiated.
  Result<std::shared_ptr<const WasmCompiledModule>> compile(
      std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> max_memory_bytes = std::nullopt) const;

  // Starts the engine threads if they are not running yet.
  Result<void> start() const;
  // The thread for the next new instance (round robin). Only once a module compiled
  // (the threads run then).
  [[nodiscard]] EngineThread& next_thread() const;
  [[nodiscard]] bool fuel_metering() const { return fuel_metering_; }

  // `start_fuel`: the fuel a guest's start function gets while an instance is created,
  // before the host sets the counter.
  explicit WasmEngine(bool fuel_metering, std::uint64_t start_fuel = 0, std::size_t stack_quota_bytes = 512 * 1024)
      : fuel_metering_(fuel_metering), start_fuel_(start_fuel), stack_quota_bytes_(stack_quota_bytes) {}

 private:
  bool fuel_metering_;
  std::uint64_t start_fuel_;
  std::size_t stack_quota_bytes_;
  mutable std::once_flag started_;
  mutable std::vector<EngineThread*> threads_;  // set once, under started_
  mutable std::optional<CoreError> start_error_;
  mutable std::atomic<std::size_t> next_{0};
};

}  // namespace kyr::core::runtime::wasm
