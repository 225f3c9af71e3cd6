#pragma once
// The host's side of one running process module: its identity, the connected stream,
// its supervision record, its service context and the context of its last init. The
// provider shares each handle behind a mutex held for a whole operation; inside one,
// the stream lock is held for a whole exchange so envelopes never interleave.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/async/async_mutex.hpp"
#include "core/runtime/dispatch/service_context.hpp"
#include "core/runtime/process/child_process.hpp"
#include "core/runtime/process/ipc.hpp"
#include "core/runtime/process/supervision.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::process {

inline constexpr std::string_view kHandleLogTarget = "kyr_core::runtime::process::handle";

inline constexpr std::chrono::seconds kInitTimeout{30};
inline constexpr std::chrono::seconds kHandleTimeout{5};
inline constexpr std::chrono::seconds kOnReadyTimeout{30};

inline constexpr std::chrono::seconds kHealthCheckTimeout{5};
inline constexpr std::chrono::seconds kShutdownNoticeTimeout{2};

using IpcStreamLock = AsyncMutex<std::optional<IpcStream>>;

class ProcessModuleHandle {
 public:
  // Logs the creation with the child's pid (0 when none or already ended).
  ProcessModuleHandle(ModuleId module_id, std::optional<IpcStream> stream, std::optional<ChildProcess> child,
                      std::shared_ptr<const dispatch::ProcessServiceContext> service_context);

  // First initialisation: caches the context for restarts, moves the cell to
  // Initializing, and on the module's success sets the supervision state Running.
  boost::asio::awaitable<Result<void>> init(Bytes context);
  // One message; the module's reply data.
  boost::asio::awaitable<Result<Bytes>> handle(Bytes message);
  boost::asio::awaitable<Result<void>> on_ready(Bytes context);
  // Never an error: every failure reads as unhealthy.
  boost::asio::awaitable<Result<bool>> health_check();
  // Marks the module stopped, sends Shutdown (bounded to 2 s), then SIGTERM to the child's
  // group; after the grace period the group is killed and reaped. Takes `child` out.
  boost::asio::awaitable<Result<void>> shutdown();

  // Draws the next "req-{}"/"kv-push-{}" number.
  std::uint64_t next_request_number() { return request_counter_.fetch_add(1); }
  // A replaced process starts counting again at 1.
  void reset_request_counter() { request_counter_.store(1); }

  const ModuleId module_id;
  const std::shared_ptr<IpcStreamLock> ipc_stream;
  std::optional<ChildProcess> child;
  const std::shared_ptr<ModuleSupervisor> supervisor;
  const std::shared_ptr<const dispatch::ProcessServiceContext> service_context;
  const std::shared_ptr<AsyncMutex<std::optional<Bytes>>> init_context;

 private:
  std::atomic<std::uint64_t> request_counter_{1};
};

// One request and its reply, serving the module's service requests meanwhile. The reply
// is the first Response carrying this request's id; a Response to an earlier (timed-out)
// request is logged and dropped.
boost::asio::awaitable<Result<DecodedResponse>> send_and_receive(ProcessModuleHandle& handle, IpcMessageType type,
                                                                 Bytes payload, std::chrono::milliseconds timeout);
// The same with a request id of the caller's.
boost::asio::awaitable<Result<DecodedResponse>> exchange_with_id(ProcessModuleHandle& handle, IpcMessageType type,
                                                                 std::string request_id, Bytes payload,
                                                                 std::chrono::milliseconds timeout);

}  // namespace kyr::core::process
