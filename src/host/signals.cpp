#include "host/signals.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "core/async/race.hpp"
#include "core/log/log.hpp"

namespace kyr::host {

namespace asio = boost::asio;

namespace {

void log_received(int signal) {
  if (signal == SIGTERM) {
    KYR_LOG_INFO(kSignalsTarget, "Received SIGTERM");
  } else {
    KYR_LOG_INFO(kSignalsTarget, "Received SIGINT (Ctrl+C)");
  }
}

// Asio puts the default action back when the last listener of a signal is dropped, and
// the run time's listeners are dropped before the process has ended. One more listener,
// on a context that is never run nor destroyed, keeps the handler installed until the
// process ends; what it catches is never waited for, so it is absorbed.
void keep_handlers_for_process_life() {
  struct Keeper {
    asio::io_context io{1};
    asio::signal_set set{io};
  };
  static Keeper* const keeper = [] {
    auto* k = new Keeper();
    boost::system::error_code ignored;  // the listeners' own registration reports faults
    k->set.add(SIGTERM, ignored);
    k->set.add(SIGINT, ignored);
    return k;
  }();
  (void)keeper;
}

}  // namespace

ShutdownSignals::ShutdownSignals(const asio::any_io_executor& ex) : signals_(ex) {
  signals_.add(SIGTERM, term_error_);
  signals_.add(SIGINT, int_error_);
  if (int_error_) {
    // The Ctrl+C wait of the fallback roads: a listener of its own for SIGINT.
    ctrl_c_.emplace(ex);
    ctrl_c_->add(SIGINT, ctrl_c_error_);
  }
  keep_handlers_for_process_life();
}

asio::awaitable<void> ShutdownSignals::wait() {
  if (!term_error_ && !int_error_) {
    const int signal = co_await signals_.async_wait(asio::use_awaitable);
    log_received(signal);
    co_return;
  }

  if (!term_error_) {
    KYR_LOG_WARN(kSignalsTarget, "Failed to register SIGINT handler. Using SIGTERM + Ctrl+C fallback.",
                 {{"error", int_error_.message()}});
    if (ctrl_c_error_) {
      // The Ctrl+C wait fails at once; its completion counts as Ctrl+C.
      KYR_LOG_INFO(kSignalsTarget, "Received Ctrl+C");
      co_return;
    }
    auto which =
        co_await core::race(signals_.async_wait(asio::use_awaitable), ctrl_c_->async_wait(asio::use_awaitable));
    if (which.index() == 0) {
      log_received(SIGTERM);
    } else {
      KYR_LOG_INFO(kSignalsTarget, "Received Ctrl+C");
    }
    co_return;
  }

  if (!int_error_) {
    KYR_LOG_WARN(kSignalsTarget,
                 "Failed to register SIGTERM handler. Graceful shutdown on SIGTERM may not work. Use SIGINT (Ctrl+C) "
                 "instead.",
                 {{"error", term_error_.message()}});
    co_await signals_.async_wait(asio::use_awaitable);
    log_received(SIGINT);
    co_return;
  }

  KYR_LOG_WARN(kSignalsTarget, "Failed to register Unix signal handlers. Using Ctrl+C only.",
               {{"sigterm_error", term_error_.message()}, {"sigint_error", int_error_.message()}});
  if (!ctrl_c_error_) {
    co_await ctrl_c_->async_wait(asio::redirect_error(asio::use_awaitable, ctrl_c_error_));
  }
  if (ctrl_c_error_) {
    KYR_LOG_WARN(kSignalsTarget, "Failed to wait for Ctrl+C signal", {{"error", ctrl_c_error_.message()}});
  } else {
    KYR_LOG_INFO(kSignalsTarget, "Received Ctrl+C");
  }
}

}  // namespace kyr::host
