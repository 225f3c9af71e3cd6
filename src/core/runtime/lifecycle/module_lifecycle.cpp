#include "core/runtime/lifecycle/module_lifecycle.hpp"

#include <string>

#include "core/log/log.hpp"

namespace kyr::core::runtime {

ModuleLifecycleState lifecycle_state_from_u8(std::uint8_t value) {
  if (value > 6) {
    KYR_LOG_WARN(kLifecycleLogTarget, "Invalid ModuleLifecycleState value, defaulting to Failed",
                 {{"value", static_cast<std::uint64_t>(value)}});
    return ModuleLifecycleState::Failed;
  }
  return static_cast<ModuleLifecycleState>(value);
}

std::string_view lifecycle_state_name(ModuleLifecycleState state) {
  switch (state) {
    case ModuleLifecycleState::Loading:
      return "LOADING";
    case ModuleLifecycleState::Initializing:
      return "INITIALIZING";
    case ModuleLifecycleState::Ready:
      return "READY";
    case ModuleLifecycleState::Degraded:
      return "DEGRADED";
    case ModuleLifecycleState::ShuttingDown:
      return "SHUTTING_DOWN";
    case ModuleLifecycleState::Stopped:
      return "STOPPED";
    case ModuleLifecycleState::Failed:
      return "FAILED";
  }
  return "FAILED";
}

bool lifecycle_transition_allowed(ModuleLifecycleState from, ModuleLifecycleState to) {
  using S = ModuleLifecycleState;
  switch (from) {
    case S::Loading:
      return to == S::Initializing || to == S::ShuttingDown || to == S::Failed;
    case S::Initializing:
      return to == S::Ready || to == S::ShuttingDown || to == S::Failed;
    case S::Ready:
      return to == S::Degraded || to == S::ShuttingDown;
    case S::Degraded:
      return to == S::Ready || to == S::ShuttingDown;
    case S::ShuttingDown:
      return to == S::Stopped || to == S::Failed;
    case S::Stopped:
    case S::Failed:
      return false;
  }
  return false;
}

ModuleLifecycle::ModuleLifecycle()
    : state_(std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(ModuleLifecycleState::Loading))),
      // The first receiver is dropped at once: nobody listens unless they subscribe.
      sender_(broadcast_channel<ModuleLifecycleState>(kBroadcastCapacity).first) {}

ModuleLifecycleState ModuleLifecycle::state() const {
  return lifecycle_state_from_u8(state_->load(std::memory_order_acquire));
}

Result<void> ModuleLifecycle::transition(ModuleLifecycleState target) const {
  std::uint8_t expected = state_->load(std::memory_order_acquire);
  const ModuleLifecycleState current = lifecycle_state_from_u8(expected);
  if (!lifecycle_transition_allowed(current, target)) {
    KYR_LOG_DEBUG(kLifecycleLogTarget, "State transition rejected",
                  {{"current", lifecycle_state_name(current)}, {"target", lifecycle_state_name(target)}});
    return fail(CoreError::invalid_state_transition(std::string(lifecycle_state_name(current)),
                                                    std::string(lifecycle_state_name(target))));
  }
  // One attempt: the move is applied only if the byte still holds what was validated.
  if (!state_->compare_exchange_strong(expected, static_cast<std::uint8_t>(target), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    const ModuleLifecycleState actual = lifecycle_state_from_u8(state_->load(std::memory_order_acquire));
    KYR_LOG_WARN(kLifecycleLogTarget, "Concurrent state modification during transition",
                 {{"expected", lifecycle_state_name(current)},
                  {"actual", lifecycle_state_name(actual)},
                  {"target", lifecycle_state_name(target)}});
    return fail(CoreError::invalid_state_transition(std::string(lifecycle_state_name(current)),
                                                    std::string(lifecycle_state_name(target))));
  }
  KYR_LOG_INFO(kLifecycleLogTarget, "Module lifecycle state transition",
               {{"from", lifecycle_state_name(current)}, {"to", lifecycle_state_name(target)}});
  (void)sender_.send(target);
  return {};
}

}  // namespace kyr::core::runtime
