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
#include "core/async/cancellation.hpp"
#include "core/runtime/dispatch/service_context.hpp"
#include "core/runtime/process/child_process.hpp"
#include "core/runtime/process/exchange_deadline.hpp"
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

// How long the host waits on a module over its socket: every write and every read of an
// exchange is bounded by its operation's limit. Tests shorten them.
struct ProcessTimeouts {
  std::chrono::milliseconds init = kInitTimeout;
  std::chrono::milliseconds handle = kHandleTimeout;
  std::chrono::milliseconds on_ready = kOnReadyTimeout;
  std::chrono::milliseconds health_check = kHealthCheckTimeout;
  std::chrono::milliseconds shutdown_notice = kShutdownNoticeTimeout;
  std::chrono::milliseconds graceful_stop = kGracefulStopTimeout;
};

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
  // The limits of these operations are `timeouts`.
  boost::asio::awaitable<Result<void>> shutdown();

  // Draws the next "req-{}"/"kv-push-{}" number.
  std::uint64_t next_request_number() { return request_counter_.fetch_add(1); }
  // A replaced process starts counting again at 1, with a loss signal of its own stream.
  void reset_for_new_process() {
    request_counter_.store(1);
    stream_lost_ = CancellationToken();
  }

  // The bounded operations on the stream; the caller holds the module's mutex and the
  // stream's lock, and `slot` holds a stream.
  //
  // One envelope written within `timeout`. A write that fails or does not end in time
  // (the module stopped reading) loses the stream; an envelope that cannot be encoded
  // leaves it as it was.
  boost::asio::awaitable<Result<void>> write_within(std::optional<IpcStream>& slot, const IpcEnvelopeRecord& envelope,
                                                    std::chrono::milliseconds timeout);
  // The next envelope before `deadline` passes, or none when it passed before a frame
  // began (the stream stays usable). A frame cut short by the deadline, an ended stream or
  // a bad length loses the stream.
  boost::asio::awaitable<Result<std::optional<IpcEnvelopeRecord>>> read_until(std::optional<IpcStream>& slot,
                                                                            ExchangeDeadline& deadline);
  // The wheel the exchanges' deadlines sit on: the one given by use_deadline_wheel (the
  // provider shares one among its modules, so idle modules wake nothing), else one of
  // the handle's own, started on the stream's executor at first use.
  DeadlineWheel* deadline_wheel(IpcStream& stream);
  // Before the handle is shared.
  void use_deadline_wheel(std::shared_ptr<DeadlineWheel> wheel) { deadline_wheel_ = std::move(wheel); }
  // Closes a stream that can no longer carry envelopes and wakes the supervision task,
  // which stops the module's process and restarts it like a crashed one.
  void lose_stream(std::optional<IpcStream>& slot, std::string_view reason);
  // Fires once the current stream is lost. Read and replaced under the module's mutex.
  [[nodiscard]] const CancellationToken& stream_lost() const { return stream_lost_; }

  const ModuleId module_id;
  const std::shared_ptr<IpcStreamLock> ipc_stream;
  std::optional<ChildProcess> child;
  const std::shared_ptr<ModuleSupervisor> supervisor;
  const std::shared_ptr<const dispatch::ProcessServiceContext> service_context;
  const std::shared_ptr<AsyncMutex<std::optional<Bytes>>> init_context;
  // Set before the handle is shared.
  ProcessTimeouts timeouts;

 private:
  std::atomic<std::uint64_t> request_counter_{1};
  CancellationToken stream_lost_;
  std::shared_ptr<DeadlineWheel> deadline_wheel_;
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
