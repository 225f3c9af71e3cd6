#pragma once
// Shared by the asynchronous layer's tests: a started run time, a sleep, and a log
// capture through the layer's log hook.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/async/async_log.hpp"
#include "core/async/runtime.hpp"
#include "support/runtime_fixture.hpp"

namespace kyr::core::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct LoggedLine {
  AsyncLogLevel level;
  std::string target;
  std::string message;
  std::string task;
};

// Collects the layer's log lines while alive.
class LogCapture {
 public:
  LogCapture()
      : previous_(set_async_log_hook([this](AsyncLogLevel level, std::string_view target, std::string_view message,
                                            std::string_view task) {
          std::lock_guard lock(mutex_);
          lines_.push_back({level, std::string(target), std::string(message), std::string(task)});
        })) {}
  ~LogCapture() { set_async_log_hook(std::move(previous_)); }

  std::vector<LoggedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
  AsyncLogHook previous_;
};

}  // namespace kyr::core::testing
