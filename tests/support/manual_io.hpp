#pragma once
// One io_context run by hand on the test thread: `drive` runs an awaitable to its end,
// `settle` runs whatever became ready (woken tasks), so tests see background work
// deterministically and never sleep.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "core/async/clock.hpp"
#include "core/services/kv_store.hpp"

namespace kyr::core::testing {

class ManualIo : public ::testing::Test {
 public:
  template <class T>
  T drive(boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(io_, wrap(std::move(work)), boost::asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) settle();
    return std::move(*done.get());
  }

  void drive(boost::asio::awaitable<void> work) {
    auto done = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) settle();
    done.get();
  }

  // A future needs a default-constructible value.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> work) {
    co_return co_await std::move(work);
  }

  void settle() {
    io_.restart();
    io_.poll();
  }

  // Moves the clock and lets woken tasks run.
  void advance(std::chrono::seconds by) {
    clock_->advance(by);
    settle();
  }

  boost::asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

inline services::KvValue bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace kyr::core::testing
