#pragma once
// The completion token of the mesh connections' operations (sockets, timers): results come
// as a tuple (an error is a value, not an exception), and an operation that completes at
// once continues on the thread that started it. Also the completion condition of their
// whole-frame reads and writes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <limits>

#include "core/async/as_continuation.hpp"

namespace kyr::core::mesh {

inline constexpr auto kSocketToken = as_continuation(boost::asio::as_tuple(boost::asio::use_awaitable));

// Reads or writes a whole buffer sequence, offering the kernel all that is left on each
// call. Asio's own conditions hand at most 64 KiB to a call, so a 1 MB frame took sixteen
// calls and as many completions handed between the run time's threads.
struct TransferWhole {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t /*done*/) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};
inline constexpr TransferWhole kTransferWhole{};

}  // namespace kyr::core::mesh
