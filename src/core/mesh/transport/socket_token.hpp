#pragma once
// The completion token of the mesh connections' operations (sockets, timers): results come
// as a tuple (an error is a value, not an exception), and an operation that completes at
// once continues on the thread that started it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/as_continuation.hpp"

namespace kyr::core::mesh {

inline constexpr auto kSocketToken = as_continuation(boost::asio::as_tuple(boost::asio::use_awaitable));

}  // namespace kyr::core::mesh
