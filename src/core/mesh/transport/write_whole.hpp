#pragma once
// A whole-frame write. The kernel is offered the frame first without waiting: when it
// takes all of it, as it does for every frame that fits the socket's buffer, the write
// ends without a turn of the run time (no completion to queue, no poll of the other
// sockets before it is run). What is left is written as asio::async_write does. A TLS
// stream does the same with its records (TlsStream::write_whole).
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <span>
#include <tuple>
#include <type_traits>

#include "core/mesh/transport/socket_token.hpp"

namespace kyr::core::mesh {

using ConstBuffers = std::span<const boost::asio::const_buffer>;

// Writes `buffers` whole: the error, if any, and the bytes that reached the stream.
template <class Stream>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_whole(Stream& stream,
                                                                                        ConstBuffers buffers) {
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    constexpr std::size_t kParts = 8;
    std::array<iovec, kParts> iov{};
    std::size_t count = 0;
    std::size_t total = 0;
    for (const auto& part : buffers) {
      if (part.size() == 0) continue;
      if (count == kParts) {
        total = 0;  // too many parts: asio's own write
        break;
      }
      iov[count++] = iovec{const_cast<void*>(part.data()), part.size()};
      total += part.size();
    }
    if (total > 0 && stream.is_open()) {
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      ssize_t sent = 0;
      do {
        sent = ::sendmsg(stream.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return std::tuple{boost::system::error_code(errno, boost::system::system_category()), std::size_t{0}};
      }
      const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
      if (done == total) co_return std::tuple{boost::system::error_code{}, total};
      // The rest waits for room, as asio's own write would.
      std::array<boost::asio::const_buffer, kParts> rest{};
      std::size_t left = 0;
      std::size_t skip = done;
      for (auto part : buffers) {
        if (part.size() == 0) continue;
        if (skip >= part.size()) {
          skip -= part.size();
          continue;
        }
        part += skip;
        skip = 0;
        rest[left++] = part;
      }
      auto [ec, n] = co_await boost::asio::async_write(stream, ConstBuffers(rest.data(), left), kTransferWhole,
                                                       kSocketToken);
      co_return std::tuple{ec, done + n};
    }
  }
  if constexpr (requires { stream.write_whole(buffers); }) {
    co_return co_await stream.write_whole(buffers);
  } else {
    co_return co_await boost::asio::async_write(stream, buffers, kTransferWhole, kSocketToken);
  }
}

}  // namespace kyr::core::mesh
