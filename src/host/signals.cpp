#include "host/signals.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "core/log/log.hpp"

namespace kyr::host {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

ShutdownSignals::ShutdownSignals(asio::any_io_executor ex) : ex_(ex), signals_(ex) {}

namespace {

void log_received(int signal) {
  if (signal == SIGTERM) {
    KYR_LOG_INFO(kSignalsTarget, "Received SIGTERM");
  } else {
    KYR_LOG_INFO(kSignalsTarget, "Received SIGINT (Ctrl+C)");
  }
}

}  // namespace

asio::awaitable<void> ShutdownSignals::wait() {
  boost::system::error_code term_error;
  boost::system::error_code int_error;
  signals_.add(SIGTERM, term_error);
  signals_.add(SIGINT, int_error);

  if (!term_error && !int_error) {
    const int signal = co_await signals_.async_wait(asio::use_awaitable);
    log_received(signal);
    co_return;
  }

  // The Ctrl+C wait of the last-resort roads: a listener of its own for SIGINT.
  boost::system::error_code ctrl_c_error;
  ctrl_c_.emplace(ex_);
  ctrl_c_->add(SIGINT, ctrl_c_error);

  if (!term_error) {
    KYR_LOG_WARN(kSignalsTarget, "Failed to register SIGINT handler. Using SIGTERM + Ctrl+C fallback.",
                 {{"error", int_error.message()}});
    if (ctrl_c_error) {
      // The Ctrl+C wait fails at once; its completion counts as Ctrl+C.
      KYR_LOG_INFO(kSignalsTarget, "Received Ctrl+C");
      co_return;
    }
    auto which = co_await (signals_.async_wait(asio::use_awaitable) || ctrl_c_->async_wait(asio::use_awaitable));
    if (which.index() == 0) {
      log_received(SIGTERM);
    } else {
      KYR_LOG_INFO(kSignalsTarget, "Received Ctrl+C");
    }
    co_return;
  }

  if (!int_error) {
    KYR_LOG_WARN(kSignalsTarget,
                 "Failed to register SIGTERM handler. Graceful shutdown on SIGTERM may not work. Use SIGINT (Ctrl+C) "
                 "instead.",
                 {{"error", term_error.message()}});
    co_await signals_.async_wait(asio::use_awaitable);
    log_received(SIGINT);
    co_return;
  }

  KYR_LOG_WARN(kSignalsTarget, "Failed to register Unix signal handlers. Using Ctrl+C only.",
               {{"sigterm_error", term_error.message()}, {"sigint_error", int_error.message()}});
  if (!ctrl_c_error) {
    co_await ctrl_c_->async_wait(asio::redirect_error(asio::use_awaitable, ctrl_c_error));
  }
  if (ctrl_c_error) {
    KYR_LOG_WARN(kSignalsTarget, "Failed to wait for Ctrl+C signal", {{"error", ctrl_c_error.message()}});
  } else {
    KYR_LOG_INFO(kSignalsTarget, "Received Ctrl+C");
  }
}

}  // namespace kyr::host
