#pragma once
// Runs one operation against a time limit on a strand of its own, so that the operation
// and its timer never complete on two threads at once. Nothing when the limit came first;
// the operation is then cancelled and has ended by the time this returns.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

namespace kyr::core::mesh {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> race_timer(boost::asio::awaitable<T> op,
                                                    std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}
}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(boost::asio::make_strand(ex), detail::race_timer(std::move(op), limit),
                                           boost::asio::use_awaitable);
}

}  // namespace kyr::core::mesh
