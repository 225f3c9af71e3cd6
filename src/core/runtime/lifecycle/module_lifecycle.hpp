#pragma once
// The lifecycle cell of one loaded module: the only place its state changes. A change
// is validated against a fixed table and applied with one compare-and-exchange, so of
// racing transitions from the same state exactly one wins.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/async/broadcast_channel.hpp"
#include "core/errors/core_error.hpp"

namespace kyr::core::runtime {

enum class ModuleLifecycleState : std::uint8_t {
  Loading = 0,
  Initializing = 1,
  Ready = 2,
  Degraded = 3,
  ShuttingDown = 4,
  Stopped = 5,
  Failed = 6,
};

inline constexpr std::string_view kLifecycleLogTarget = "kyr_core::runtime::lifecycle";

// Values above 6 log a warning and read as Failed.
ModuleLifecycleState lifecycle_state_from_u8(std::uint8_t value);
// "LOADING", "INITIALIZING", "READY", "DEGRADED", "SHUTTING_DOWN", "STOPPED", "FAILED".
std::string_view lifecycle_state_name(ModuleLifecycleState state);
// Whether the table allows moving from `from` to `to`.
bool lifecycle_transition_allowed(ModuleLifecycleState from, ModuleLifecycleState to);

// Shared between a module's handle and its observers through shared_ptr.
class ModuleLifecycle {
 public:
  static constexpr std::size_t kBroadcastCapacity = 16;

  ModuleLifecycle();
  ModuleLifecycle(const ModuleLifecycle&) = delete;
  ModuleLifecycle& operator=(const ModuleLifecycle&) = delete;

  // One atomic load; lock-free.
  [[nodiscard]] ModuleLifecycleState state() const;
  // Completes at once; fails with InvalidStateTransition on a refused pair or a lost race.
  Result<void> transition(ModuleLifecycleState target) const;
  // Receives the states of later successful transitions.
  [[nodiscard]] BroadcastReceiver<ModuleLifecycleState> subscribe() const { return sender_.subscribe(); }

  // For tests of the robustness path only: stores a raw byte.
  void store_raw_for_testing(std::uint8_t value) const { state_->store(value, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> state_;
  BroadcastSender<ModuleLifecycleState> sender_;
};

}  // namespace kyr::core::runtime
