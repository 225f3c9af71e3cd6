#pragma once
// Open-loop drivers for request benchmarks. A run has `load.count`, `load.rate` and an
// atomic `next`; `Send(run, i)` sends request i and records its outcome. Each task holds
// the run, so the last answer may finish it while others still look at it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kyr::bench {

template <class Run, boost::asio::awaitable<void> (*Send)(Run*, std::size_t)>
boost::asio::awaitable<void> send_one(std::shared_ptr<Run> run, std::size_t i) {
  co_await Send(run.get(), i);
}

// Latency runs: one request on its own task per tick of the schedule.
template <class Run, boost::asio::awaitable<void> (*Send)(Run*, std::size_t)>
boost::asio::awaitable<void> drive_at_rate(std::shared_ptr<Run> run) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto start = std::chrono::steady_clock::now();
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / run->load.rate));
  for (std::size_t i = 0; i < run->load.count; ++i) {
    const auto due = start + interval * static_cast<std::int64_t>(i);
    if (std::chrono::steady_clock::now() < due) {
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
    }
    asio::co_spawn(executor, send_one<Run, Send>(run, i), asio::detached);
  }
}

// Throughput runs: each lane sends the next request as soon as its last one is answered.
template <class Run, boost::asio::awaitable<void> (*Send)(Run*, std::size_t)>
boost::asio::awaitable<void> lane(std::shared_ptr<Run> run) {
  for (;;) {
    const auto i = run->next.fetch_add(1);
    if (i >= run->load.count) co_return;
    co_await Send(run.get(), i);
  }
}

}  // namespace kyr::bench
