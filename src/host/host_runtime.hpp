#pragma once
// HostRuntime: the host's top-level object, shared by the start-up sequence and the
// background tasks. So far it brings up only what the process entry needs (the master
// key check, the ready flag, the ordered shutdown's entry point); the host's parts join
// it as they are built.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/result.hpp"
#include "core/async/task.hpp"
#include "core/mesh/cluster/mesh_cluster.hpp"
#include "host/host_config.hpp"
#include "host/host_error.hpp"

namespace kyr::host {

class HostRuntime {
 public:
  explicit HostRuntime(HostConfig config);
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;
  // The release of the last handle: marks the object shut down, stops a cluster by force,
  // aborts the background tasks still held and removes kyr.sock from the data directory.
  // Ignores every error and does not wait.
  virtual ~HostRuntime();

  [[nodiscard]] const HostConfig& config() const { return config_; }

  // The ordered shutdown of the host's parts. The caller may abandon it at any waiting
  // point; the steps after that point are then not done.
  virtual boost::asio::awaitable<HostResult<void>> shutdown_runtime();

  // Set once start-up has completed; cleared when the shutdown begins or is forced.
  std::atomic<bool> ready{false};
  // Set by the first shutdown (see shutdown_gracefully) and by the release.
  std::atomic<bool> is_shutdown{false};
  // Present when the node runs as part of a cluster.
  std::shared_ptr<core::mesh::MeshCluster> mesh_cluster;

 protected:
  // Background tasks owned by the host object, aborted by the release.
  std::vector<core::TaskHandle> tasks_;

 private:
  HostConfig config_;
};

inline constexpr std::chrono::seconds kShutdownDeadline{15};

// Brings the host up from the configuration (the built-in defaults when none is given)
// and returns the shared handle. Fails with "Master key error: {}" when no usable master
// key is configured. Logs "Runtime initialization complete" on success.
[[nodiscard]] boost::asio::awaitable<core::ResultOf<std::shared_ptr<HostRuntime>, core::ErrorChain>>
initialize_runtime(std::optional<HostConfig> config = std::nullopt);

// Runs the ordered shutdown at most once per host object (AlreadyShutdown for a second
// caller), waiting at most `deadline`; past it the shutdown is abandoned, the ready flag
// cleared, a cluster stopped by force, and OperationFailed("Shutdown timeout exceeded 15
// seconds") returned.
[[nodiscard]] boost::asio::awaitable<HostResult<void>> shutdown_gracefully(
    std::shared_ptr<HostRuntime> runtime, std::chrono::steady_clock::duration deadline = kShutdownDeadline);

}  // namespace kyr::host
