#pragma once
// Waiting for the operator's request to stop: SIGTERM or SIGINT.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string_view>

namespace kyr::host {

inline constexpr std::string_view kSignalsTarget = "kyr_host::signals";

// Owns the signal listeners. The constructor registers them, so a SIGTERM or SIGINT
// that arrives before wait() is held for it instead of ending the process. From then on
// the process keeps a handler for both signals for the rest of its life, also after this
// object is gone, so that a second signal during the shutdown or the exit is absorbed.
class ShutdownSignals {
 public:
  // Registers SIGTERM, then SIGINT, and a separate Ctrl+C listener for SIGINT when that
  // registration fails. Never fails; the outcome decides wait()'s road.
  explicit ShutdownSignals(const boost::asio::any_io_executor& ex);

  // Logs a registration fault, waits by the road left open, logs which signal arrived
  // and returns. Never fails: when no listener at all could be had it returns at once,
  // so the host shuts down. Call once; the object must outlive the wait.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::signal_set signals_;
  std::optional<boost::asio::signal_set> ctrl_c_;
  boost::system::error_code term_error_;
  boost::system::error_code int_error_;
  boost::system::error_code ctrl_c_error_;
};

}  // namespace kyr::host
