#pragma once
// Racing awaitables with `||` safely on any executor.
//
// `a || b` runs each side as a coroutine of its own on the current executor and, when
// one ends, cancels the others from the thread that ended it. On an executor run by
// several threads that is not a strand, the cancellation can reach a loser while it
// resumes, clears its slot or frees its frame on another thread: a use after free.
// race() runs the group on a strand: the caller's own when it is on one (no hop, no
// allocation beyond the group's), a new one otherwise.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace kyr::core {

// True when handlers on `ex` never run at once: a strand, in either of the two forms
// this code base makes them.
inline bool is_strand(const boost::asio::any_io_executor& ex) noexcept {
  namespace asio = boost::asio;
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

// `ex` itself when it is a strand, otherwise a new strand on it.
inline boost::asio::any_io_executor strand_for(const boost::asio::any_io_executor& ex) {
  if (is_strand(ex)) return ex;
  return boost::asio::make_strand(ex);
}

namespace detail {

// Left to right, as `a || b || c` groups: the variant's index is the argument's.
template <class... T>
auto either(boost::asio::awaitable<T>... ops) {
  using namespace boost::asio::experimental::awaitable_operators;
  return (... || std::move(ops));
}

// co_spawn hands a value back through a default-constructed one, which a variant
// whose first side is, say, an accepted socket does not have.
template <class R>
boost::asio::awaitable<std::optional<R>> boxed(boost::asio::awaitable<R> op) {
  co_return co_await std::move(op);
}

}  // namespace detail

// The result of `(ops || ...)`: a variant whose index names the first side to end
// without an exception (with its value, if it has one); the others were cancelled and
// have ended. A side that throws loses; when all do, asio::multiple_exceptions carries
// the first exception.
template <class... T>
  requires(sizeof...(T) >= 2)
auto race(boost::asio::awaitable<T>... ops) -> decltype(detail::either(std::move(ops)...)) {
  namespace asio = boost::asio;
  const auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await detail::either(std::move(ops)...);
  auto group = detail::either(std::move(ops)...);
  using Result = typename decltype(group)::value_type;
  if constexpr (std::is_default_constructible_v<Result>) {
    co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(group), asio::use_awaitable);
  } else {
    auto first = co_await asio::co_spawn(asio::make_strand(ex), detail::boxed(std::move(group)), asio::use_awaitable);
    co_return std::move(*first);
  }
}

}  // namespace kyr::core
