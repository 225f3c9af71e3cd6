#pragma once
// One connected stream to a process module, shared by every request on it.
//
// Requests are written one after another (the writer holds the stream's lock for the
// write only) without waiting for earlier replies. One reader per connection takes the
// module's envelopes: it serves the module's service requests one at a time in arrival
// order, and hands each Response to the waiting request with its id. A reply whose id no
// request waits for (unknown, answered already, or timed out) is logged and dropped.
//
// Each request has its own deadline. When the stream ends, breaks, or a deadline passes
// in the middle of a frame (its rest would be read as the next frame's start), the
// stream is lost: every pending request fails at once, the supervision task is told,
// and later requests find no stream. A stream that ends because the module's process
// ended fails its pending requests with how the process ended; one that ends after the
// host sent Shutdown is the module doing as asked, not a loss.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/async/async_mutex.hpp"
#include "core/async/cancellation.hpp"
#include "core/async/deadline_wheel.hpp"
#include "core/runtime/dispatch/service_context.hpp"
#include "core/runtime/process/child_process.hpp"
#include "core/runtime/process/frame_reader.hpp"
#include "core/runtime/process/ipc.hpp"

namespace kyr::core::process {

inline constexpr std::string_view kHandleLogTarget = "kyr_core::runtime::process::handle";
inline constexpr std::string_view kNoStream = "IPC stream not available (already shut down?)";

// How long a stream that ended under waiting requests waits for the module's exit
// status, so that they can tell how it ended.
inline constexpr std::chrono::milliseconds kExitStatusWait{1000};

// Requests one connection holds at most; a request past it fails at once with
// "Too many requests pending for module {}" (the relay waits for a free place instead,
// leaving the rest in the bus's queue).
inline constexpr std::size_t kMaxPendingRequests = 1024;

// Gets a request's outcome, exactly once: the decoded Response, or why none will come.
using ReplyDone = std::move_only_function<void(Result<DecodedResponse>)>;

class IpcConnection;

// The stream a module handle holds: present while its connection still carries envelopes.
// Resetting or replacing it closes the connection (its pending requests fail with
// "IPC stream not available (already shut down?)").
class IpcStreamSlot {
 public:
  IpcStreamSlot() = default;
  explicit IpcStreamSlot(std::shared_ptr<IpcConnection> connection) : connection_(std::move(connection)) {}
  IpcStreamSlot(IpcStreamSlot&& other) noexcept : connection_(std::move(other.connection_)) {}
  IpcStreamSlot& operator=(IpcStreamSlot&& other) noexcept {
    if (this != &other) emplace(std::move(other.connection_));
    return *this;
  }
  ~IpcStreamSlot() { reset(); }

  [[nodiscard]] bool has_value() const;
  void reset();
  void emplace(std::shared_ptr<IpcConnection> connection);
  [[nodiscard]] IpcConnection& operator*() const { return *connection_; }
  [[nodiscard]] IpcConnection* operator->() const { return connection_.get(); }
  [[nodiscard]] const std::shared_ptr<IpcConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<IpcConnection> connection_;
};

using IpcStreamLock = AsyncMutex<IpcStreamSlot>;

class IpcConnection : public std::enable_shared_from_this<IpcConnection> {
 public:
  struct Settings {
    std::string module_id;  // display form
    std::shared_ptr<const dispatch::ProcessServiceContext> service_context;
    CancellationToken lost;  // cancelled when the stream is lost
    std::weak_ptr<IpcStreamLock> lock;  // taken to write service responses
    std::shared_ptr<DeadlineWheel> wheel;  // none: one of the connection's own, at first use
    std::chrono::milliseconds service_response_limit{5000};  // for writing each answer
    std::string module;  // name@version, for the requests a dying process leaves behind
    std::optional<ChildProcess> child;  // the process at the other end, when known
    std::chrono::milliseconds exit_status_wait = kExitStatusWait;
  };

  static std::shared_ptr<IpcConnection> open(IpcStream stream, Settings settings);
  IpcConnection(IpcStream stream, Settings settings);
  IpcConnection(const IpcConnection&) = delete;
  IpcConnection& operator=(const IpcConnection&) = delete;

  // Neither lost nor closed.
  [[nodiscard]] bool usable() const;

  // One envelope written within `timeout`; the caller holds the stream's lock. A write that
  // fails or does not end in time (the module stopped reading) loses the stream; an
  // envelope that cannot be encoded leaves it as it was.
  boost::asio::awaitable<Result<void>> write(const IpcEnvelopeRecord& envelope, std::chrono::milliseconds timeout);

  // Writes `request` (the caller holds the stream's lock) and waits for the Response with
  // its id from then on for at most `timeout`, without holding anything. `done` gets the
  // outcome exactly once: the reply, the write's error, "Module {} did not respond in
  // time", the read error that ended the stream, or the no-stream error.
  boost::asio::awaitable<void> request(IpcEnvelopeRecord request, std::chrono::milliseconds timeout, ReplyDone done);

  // Ends the connection without counting it lost (the host replaces or drops it).
  void close();
  // Closes the stream and wakes the supervision task, which stops the module's process and
  // restarts it like a crashed one. Pending requests fail with `error`.
  void lose(std::string_view reason, const CoreError& error);

  // Before the first request.
  void configure(std::shared_ptr<DeadlineWheel> wheel, std::chrono::milliseconds service_response_limit);
  [[nodiscard]] std::size_t pending() const;
  [[nodiscard]] IpcStream& stream() { return stream_; }

 private:
  struct Pending;
  using Taken = std::vector<std::shared_ptr<Pending>>;

  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> serve(IpcEnvelopeRecord envelope);
  void complete(const std::string& request_id, Result<DecodedResponse> reply);
  void expire(const std::string& request_id, const Pending* which);
  // Under `mutex_`: every pending request not being written, out of the table.
  Taken take_pending_locked();
  void end(bool lost, std::string_view reason, const CoreError& error);
  // The read loop's, once the stream has ended with `read_error`: what the requests still
  // waiting learn. With any waiting, the process's exit is awaited (bounded) for it.
  boost::asio::awaitable<CoreError> ended_under_requests(const CoreError& read_error);
  CoreError timeout_error(std::chrono::milliseconds timeout) const;
  // The read loop's: has what it left in the socket settled within a tick of the wheel.
  bool settle_soon();
  static void settle_due(void* self);

  IpcStream stream_;
  FrameReader reader_;  // the read loop reads; writers settle what it left in the socket
  const Settings settings_;
  std::atomic<bool> inside_frame_{false};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  std::shared_ptr<DeadlineWheel> wheel_;
  std::chrono::milliseconds service_response_limit_;
  std::optional<CoreError> ended_;  // why later requests fail
  bool reading_ = false;
  // Under `mutex_`: the module was told to exit; the end of its stream is expected then.
  bool shutdown_sent_ = false;
  // Under `mutex_`: the read side has ended; what is written now would only fail, so
  // new requests wait for the connection's end to learn why.
  bool read_ended_ = false;
  std::shared_ptr<DeadlineWheel> settle_wheel_;  // the read loop's: the first wheel it had
  // Last, so it is unlinked before anything its expiry reads goes.
  Deadline settle_deadline_;
};

}  // namespace kyr::core::process
