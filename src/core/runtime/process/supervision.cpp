/*
 * Holds a module's supervision state behind an async lock and turns each change into requests on
 * the lifecycle cell, which may refuse them. A transition stores and logs the new value first,
 * then picks its requests from where the cell stands. The last error sits apart under a plain
 * mutex, so recording one never waits for a transition. State, error and policy are reached
 * through shared pointers, so the const methods can change them and copies of a supervisor act on
 * the same module.
 */
#include "core/runtime/process/supervision.hpp"

#include <initializer_list>

#include "core/formats/utf8.hpp"
#include "core/log/log.hpp"

namespace kyr::core::process {

namespace asio = boost::asio;
using runtime::ModuleLifecycleState;

std::string_view supervision_state_name(SupervisionState state) {
  switch (state) {
    case SupervisionState::Starting: return "STARTING";
    case SupervisionState::Running: return "RUNNING";
    case SupervisionState::Restarting: return "RESTARTING";
    case SupervisionState::Failed: return "FAILED";
    case SupervisionState::Stopped: return "STOPPED";
  }
  return "UNKNOWN";
}

// A null policy is replaced, so policy() has one to return. The lifecycle is taken as given and
// transition_to dereferences it, so it must not be null.
ModuleSupervisor::ModuleSupervisor(std::shared_ptr<runtime::ModuleLifecycle> lifecycle,
                                   std::shared_ptr<RestartPolicy> policy)
    : state_(std::make_shared<AsyncMutex<SupervisionState>>(SupervisionState::Starting)),
      policy_(policy ? std::move(policy) : std::make_shared<RestartPolicy>()),
      lifecycle_(std::move(lifecycle)) {}

namespace {

// A module's error text is the operating system's or the module's own: it is kept
// short enough for a status line.
constexpr std::size_t kMaxErrorText = 1024;

}  // namespace

void ModuleSupervisor::record_error(std::string text) const {
  if (text.size() > kMaxErrorText) {
    // The bound counts bytes before the marker: 2000 bytes become 1024 plus the dots, or slightly
    // more where U+FFFD replaces a shorter broken sequence. Text within the bound is stored
    // unchanged.
    text.resize(kMaxErrorText);
    text = lossy_utf8(text) + "...";  // a sequence split by the cut becomes U+FFFD
  }
  std::lock_guard lock(error_->mutex);
  error_->error = LastError{std::move(text), std::chrono::system_clock::now()};
}

std::optional<ModuleSupervisor::LastError> ModuleSupervisor::last_error() const {
  std::lock_guard lock(error_->mutex);
  return error_->error;
}

asio::awaitable<SupervisionState> ModuleSupervisor::current() const {
  auto guard = co_await state_->lock();
  co_return *guard;
}

asio::awaitable<void> ModuleSupervisor::transition_to(SupervisionState next) const {
  auto guard = co_await state_->lock();
  const SupervisionState old = *guard;
  *guard = next;
  KYR_LOG_INFO(kSupervisionLogTarget, "Module supervision state transition",
               {{"old_state", std::string(supervision_state_name(old))},
                {"new_state", std::string(supervision_state_name(next))}});
  // Read once, before any request, because the Failed and Stopped cases choose their route by
  // where the cell stood.
  const ModuleLifecycleState cell = lifecycle_->state();
  const auto request = [&](std::initializer_list<ModuleLifecycleState> states) {
    // The cell logs a refusal itself; the next request is still made.
    for (const auto s : states) (void)lifecycle_->transition(s);
  };
  switch (next) {
    case SupervisionState::Starting: request({ModuleLifecycleState::Initializing}); break;
    case SupervisionState::Running: request({ModuleLifecycleState::Ready}); break;
    case SupervisionState::Restarting: request({ModuleLifecycleState::Degraded}); break;
    case SupervisionState::Failed:
      // A serving module reaches Failed only by way of ShuttingDown (the cell's table).
      if (cell == ModuleLifecycleState::Degraded || cell == ModuleLifecycleState::Ready) {
        request({ModuleLifecycleState::ShuttingDown, ModuleLifecycleState::Failed});
      } else {
        request({ModuleLifecycleState::Failed});
      }
      break;
    case SupervisionState::Stopped:
      // A Ready cell is led through ShuttingDown first; one that already failed is asked for
      // Stopped alone.
      if (cell == ModuleLifecycleState::ShuttingDown || cell == ModuleLifecycleState::Stopped ||
          cell == ModuleLifecycleState::Failed) {
        request({ModuleLifecycleState::Stopped});
      } else {
        request({ModuleLifecycleState::ShuttingDown, ModuleLifecycleState::Stopped});
      }
      break;
  }
  co_return;
}

}  // namespace kyr::core::process
