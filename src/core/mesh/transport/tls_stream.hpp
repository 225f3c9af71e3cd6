#pragma once
// TLS over a TCP socket for the mesh connections. A write seals up to 32 KiB into records
// and sends them with one system call (a larger frame goes in several, so the peer opens
// the first records while the next are sealed; past 128 KiB the pieces are 128 KiB, which
// halves a large frame's hand-offs between threads); a read takes up to four records' worth of
// bytes with one receive and opens as many records as the caller's buffer holds. Asio's
// TLS stream sends and receives each 16 KiB record on its own and guards each with a
// timer, which made a large frame cost dozens of hand-offs between the run time's threads.
//
// Same contract as an Asio stream: one read and one write may be outstanding at once,
// issued from one strand; handshake and shutdown run alone. Errors are those of Asio's TLS
// stream: OpenSSL's in the ssl category, `eof` after the peer's closing alert,
// `stream_truncated` when the connection ends without one. Whatever a read makes OpenSSL
// answer (a key update) goes out with the next write; a peer that makes it answer more
// than kMaxAnswerBacklog before then fails the read (`no_buffer_space`).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "core/mesh/transport/socket_token.hpp"

using SSL = struct ssl_st;
using BIO = struct bio_st;

namespace kyr::core::mesh {

class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using handshake_type = boost::asio::ssl::stream_base::handshake_type;

  // Plaintext sealed per write; the records of one write go out in one send.
  static constexpr std::size_t kWriteChunk = 32768;
  // The piece sealed at once while more than this is left to write.
  static constexpr std::size_t kLargeWriteChunk = 131072;
  // Ciphertext taken per receive: four whole records of the largest size.
  static constexpr std::size_t kInputCapacity = 4 * (16384 + 256 + 5);
  static constexpr std::size_t kMaxAnswerBacklog = 65536;

  // Throws boost::system::system_error when OpenSSL cannot make a session.
  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  template <class Token>
  auto async_handshake(handshake_type type, Token&& token) {
    return run_plain(Action{Action::Handshake, type}, std::forward<Token>(token));
  }
  // Sends the closing alert and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run_plain(Action{Action::Shutdown}, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const auto first = first_nonempty<boost::asio::mutable_buffer>(buffers);
    return run(Action{Action::Read, {}, first.data(), first.size()}, std::forward<Token>(token));
  }
  // A whole write of at most kWriteChunk bytes: sealed, and its records offered to the
  // socket without waiting, so that a write the socket takes at once ends without a
  // turn of the run time. Larger writes go as async_write takes them. The error and the
  // plaintext bytes sent, as async_write gives them.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_whole(
      std::span<const boost::asio::const_buffer> buffers);

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // Gathered into the one send: a frame's small head goes with its body.
    const std::size_t chunk = boost::asio::buffer_size(buffers) > kLargeWriteChunk ? kLargeWriteChunk : kWriteChunk;
    std::size_t taken = 0;
    boost::system::error_code ec;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::const_buffer part(*it);
      const std::size_t n = std::min(part.size(), chunk - taken);
      if (n == 0) continue;
      ec = seal(part.data(), n);
      if (ec) break;
      taken += n;
      if (taken == chunk) break;
    }
    return run(Action{Action::Write, {}, nullptr, taken, ec}, std::forward<Token>(token));
  }

 private:
  struct Action {
    enum Kind : std::uint8_t { Handshake, Shutdown, Read, Write } kind;
    handshake_type type{};
    void* data = nullptr;
    std::size_t size = 0;
    boost::system::error_code sealed_ec{};  // a write's sealing failure
  };
  // What one step of OpenSSL left to do.
  struct Step {
    boost::system::error_code ec;
    std::size_t bytes = 0;
    bool need_input = false;
  };

  template <class Buffer, class Buffers>
  static Buffer first_nonempty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  Step step(const Action& action);
  boost::system::error_code seal(const void* data, std::size_t size);
  [[nodiscard]] bool has_output() const { return !pending_.empty(); }
  // Moves what OpenSSL wrote to the send buffer and names it.
  boost::asio::const_buffer take_output();
  void output_sent();
  boost::asio::mutable_buffer input_room();
  void input_filled(std::size_t n) { in_end_ += n; }
  // A receive's failure as the stream reports it.
  boost::system::error_code receive_error(const boost::system::error_code& ec) const;

  // The OpenSSL side of the stream's buffers.
  friend struct TlsStreamBio;
  int bio_read(char* out, int size) noexcept;
  int bio_write(const char* in, int size) noexcept;

  // One operation: OpenSSL's step, then sending what it wrote and receiving what it
  // waits for, until it is done.
  // kBytes: the operation completes with the bytes it moved (reads, writes).
  template <bool kBytes>
  struct Op {
    TlsStream* stream;
    Action action;
    enum State : std::uint8_t { Start, Flushed, Received, Finish } state = Start;
    bool waited = false;  // an asynchronous step ran, so the handler may be called directly
    Step last{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case Start:
          break;
        case Flushed:
          stream->output_sent();
          if (ec) return finish(self, ec, 0);
          if (stream->has_output()) return flush(self);
          return after_step(self);
        case Received:
          if (ec) return finish(self, stream->receive_error(ec), 0);
          stream->input_filled(n);
          break;
        case Finish:
          return complete(self);
      }
      last = stream->step(action);
      // Reads leave what they made OpenSSL write to the next write: one may be under way.
      if (action.kind != Action::Read && stream->has_output()) return flush(self);
      after_step(self);
    }

    template <class Self>
    void flush(Self& self) {
      state = Flushed;
      waited = true;
      boost::asio::async_write(stream->socket_, stream->take_output(), kTransferWhole, std::move(self));
    }
    template <class Self>
    void after_step(Self& self) {
      if (!last.ec && last.need_input) {
        state = Received;
        waited = true;
        stream->socket_.async_read_some(stream->input_room(), std::move(self));
        return;
      }
      finish(self, last.ec, last.bytes);
    }
    template <class Self>
    void finish(Self& self, boost::system::error_code ec, std::size_t bytes) {
      last.ec = ec;
      last.bytes = bytes;
      if (waited) return complete(self);
      // Never from inside the initiating call. An empty read completes at once and, unlike
      // a post, keeps the handler's hint that it continues the caller, so the run time
      // queues it on this thread instead of waking another.
      state = Finish;
      stream->socket_.async_read_some(boost::asio::mutable_buffer(), std::move(self));
    }
    template <class Self>
    void complete(Self& self) {
      if constexpr (kBytes) {
        std::move(self).complete(last.ec, last.bytes);
      } else {
        std::move(self).complete(last.ec);
      }
    }
  };

  template <class Token>
  auto run(Action action, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<true>{this, action}, token, socket_);
  }
  template <class Token>
  auto run_plain(Action action, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(Op<false>{this, action}, token,
                                                                               socket_);
  }

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::vector<std::uint8_t> in_;  // ciphertext received, [in_begin_, in_end_) not read by OpenSSL yet
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::vector<std::uint8_t> pending_;  // ciphertext OpenSSL wrote, not being sent yet
  std::vector<std::uint8_t> sending_;  // ciphertext of the send under way
};

}  // namespace kyr::core::mesh
