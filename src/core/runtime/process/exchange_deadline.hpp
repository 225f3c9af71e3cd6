#pragma once
// The one time limit of an exchange with a process module, shared by all of its reads.
//
// Nothing is armed or cancelled per read: the deadline sits on the handle's deadline
// wheel when it is awake (ending an exchange then touches no timer), else on a timer of
// its own. When it passes, the read under way is cancelled, and the next read refuses to
// start.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/deadline_wheel.hpp"
#include "core/runtime/process/ipc.hpp"

namespace kyr::core::process {

class ExchangeDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Arms the deadline for reads of `stream`, which must outlive this object. `wheel` may
  // be null.
  ExchangeDeadline(IpcStream& stream, Clock::time_point when, DeadlineWheel* wheel);
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;
  // An expiry still on its way finds the exchange ended and does nothing.
  ~ExchangeDeadline();

  // Around each read: begin_read is false once the deadline has passed (the read must not
  // start); end_read says whether the deadline passed during the read.
  bool begin_read();
  bool end_read();

 private:
  // What an expiry may touch, possibly after the exchange ended; under `mutex`.
  struct Shared {
    Shared(boost::asio::any_io_executor ex, IpcStream& s) : executor(std::move(ex)), stream(&s) {}
    boost::asio::any_io_executor executor;
    std::mutex mutex;
    IpcStream* stream;
    bool reading = false;
    bool expired = false;
    bool ended = false;
  };
  static void expire(const std::shared_ptr<Shared>& shared);
  static void cut_read(const std::shared_ptr<Shared>& shared);
  static void expire_from_wheel(void* self);

  Clock::time_point when_;
  std::shared_ptr<Shared> shared_;
  Deadline on_wheel_;
  std::optional<boost::asio::steady_timer> timer_;  // when the wheel refused
};

}  // namespace kyr::core::process
