#pragma once
// The host's side of one running process module: its identity, the connected stream,
// its supervision record, its service context and the context of its last init. The
// provider shares each handle behind a mutex held for a whole operation (init, on-ready,
// health check, shutdown, restart); the relay's messages do not take it. A request holds
// the stream lock only while its envelope is written, so several requests may wait for
// their replies at once, each matched by its request id.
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
#include "core/runtime/process/ipc.hpp"
#include "core/runtime/process/ipc_connection.hpp"
#include "core/runtime/process/supervision.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::process {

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
  // Numbers drawn so far; a number is drawn with the stream held, just before the write.
  [[nodiscard]] std::uint64_t request_numbers_drawn() const { return request_counter_.load() - 1; }
  // A replaced process starts counting again at 1, with a loss signal of its own stream.
  // Before the new stream is opened.
  void reset_for_new_process() {
    request_counter_.store(1);
    stream_lost_ = CancellationToken();
  }
  // A connection over `stream` for this handle's slot, signalling `stream_lost()`;
  // `peer` is the process at its other end, whose exit its waiting requests report.
  [[nodiscard]] std::shared_ptr<IpcConnection> open_connection(IpcStream stream,
                                                               std::optional<ChildProcess> peer) const;

  // Writes one request on the current stream and returns once it is out; `done` gets its
  // reply (the first Response carrying its id) or its failure exactly once, also when it
  // could not be sent. No id given: "req-{}" is drawn, only when a stream is there. Takes
  // the stream lock for the write only; the caller need not hold the module's mutex.
  // False when there was no stream to take it (`done` has had the no-stream error).
  boost::asio::awaitable<bool> start_request(IpcMessageType type, std::optional<std::string> request_id,
                                             Bytes payload, std::chrono::milliseconds timeout, ReplyDone done);
  // True only when the stream is seen gone right now, without waiting for its lock (a
  // writer holding it reads as a stream still there).
  [[nodiscard]] bool stream_gone() const;

  // One envelope written within `timeout`; the caller holds the stream's lock and `slot`
  // holds a stream. A write that fails or does not end in time (the module stopped
  // reading) loses the stream; an envelope that cannot be encoded leaves it as it was.
  boost::asio::awaitable<Result<void>> write_within(IpcStreamSlot& slot, const IpcEnvelopeRecord& envelope,
                                                    std::chrono::milliseconds timeout);
  // The wheel the requests' deadlines sit on (the provider shares one among its modules,
  // so idle modules wake nothing); without one each stream starts its own at first use.
  // Before the handle is shared, after `timeouts` is set.
  void use_deadline_wheel(std::shared_ptr<DeadlineWheel> wheel);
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

// The module's reply data to a Handle request, or why there is none ("Module {} returned
// error: {}" when the module refused it); logs as `handle` does.
[[nodiscard]] Result<Bytes> handle_result(const std::string& module_id, Result<DecodedResponse> reply);

// One request and its reply; the module's service requests are served meanwhile. The reply
// is the first Response carrying this request's id; a Response to an earlier (timed-out)
// request is logged and dropped.
boost::asio::awaitable<Result<DecodedResponse>> send_and_receive(ProcessModuleHandle& handle, IpcMessageType type,
                                                                 Bytes payload, std::chrono::milliseconds timeout);
// The same with a request id of the caller's.
boost::asio::awaitable<Result<DecodedResponse>> exchange_with_id(ProcessModuleHandle& handle, IpcMessageType type,
                                                                 std::string request_id, Bytes payload,
                                                                 std::chrono::milliseconds timeout);

}  // namespace kyr::core::process
