#pragma once
// What the host expects of a process module's child: starting, running, being restarted,
// given up or stopped on purpose. Each change is mirrored into the module's lifecycle
// cell, so that status reports (which read the cell) show FAILED once supervision gives
// up; the supervision loop restarts a child only while it is Starting or Running.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/async_mutex.hpp"
#include "core/runtime/process/restart_policy.hpp"
#include "core/runtime/lifecycle/module_lifecycle.hpp"

namespace kyr::core::process {

inline constexpr std::string_view kSupervisionLogTarget = "kyr_core::runtime::process::supervision";

enum class SupervisionState : std::uint8_t {
  Starting = 0,
  Running = 1,
  Restarting = 2,
  Failed = 3,
  Stopped = 4,
};

// "STARTING", "RUNNING", "RESTARTING", "FAILED", "STOPPED".
[[nodiscard]] std::string_view supervision_state_name(SupervisionState state);

class ModuleSupervisor {
 public:
  // Starts in Starting, stored directly: no transition, no lifecycle request.
  // The restart policy is a new one on the steady clock unless given.
  explicit ModuleSupervisor(std::shared_ptr<runtime::ModuleLifecycle> lifecycle,
                            std::shared_ptr<RestartPolicy> policy = nullptr);

  // Stores the state (any state may follow any), logs the change and asks the lifecycle
  // cell for the matching states; refusals by the cell are dropped. The state lock is held
  // across the lifecycle requests so that transitions never interleave.
  boost::asio::awaitable<void> transition_to(SupervisionState next) const;

  [[nodiscard]] boost::asio::awaitable<SupervisionState> current() const;
  [[nodiscard]] const AsyncMutex<SupervisionState>& state() const { return *state_; }
  // The restart count and back-off, kept across restarts of the process.
  [[nodiscard]] const std::shared_ptr<RestartPolicy>& policy() const { return policy_; }
  [[nodiscard]] const std::shared_ptr<runtime::ModuleLifecycle>& lifecycle() const { return lifecycle_; }

  // What last went wrong with the module's process (a crash, a lost stream, a failed
  // restart), kept for status reports across restarts; texts are cut to a bounded size.
  struct LastError {
    std::string text;
    std::chrono::system_clock::time_point at;
  };
  void record_error(std::string text) const;
  [[nodiscard]] std::optional<LastError> last_error() const;

 private:
  struct ErrorCell {
    mutable std::mutex mutex;  // short sections only, never across a wait
    std::optional<LastError> error;
  };
  std::shared_ptr<ErrorCell> error_ = std::make_shared<ErrorCell>();
  std::shared_ptr<AsyncMutex<SupervisionState>> state_;
  std::shared_ptr<RestartPolicy> policy_;
  std::shared_ptr<runtime::ModuleLifecycle> lifecycle_;
};

}  // namespace kyr::core::process
