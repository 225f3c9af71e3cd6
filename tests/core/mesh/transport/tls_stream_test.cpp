// The mesh's TLS stream against Asio's (the other side of every test is either Asio's
// stream or ours): bytes arrive whole and in order whatever the sizes of writes and
// reads, a read and a write may be under way at once, and the ends of a connection are
// told apart as Asio's stream tells them. Also the transport's whole-frame write, on
// this stream and on a plain socket.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "core/mesh/transport/socket_token.hpp"
#include "core/mesh/transport/tls_stream.hpp"
#include "core/mesh/transport/write_whole.hpp"
#include "support/test_ca.hpp"

namespace kyr::core::mesh::tls_stream_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using AsioTls = asio::ssl::stream<tcp::socket>;

Bytes patterned(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + seed + i / 251);
  return out;
}

// One CA, the contexts of a node, and a connected pair of TCP sockets.
class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() {
    test::TestCa ca;
    auto contexts = tls_configs(ca.node("node-a"));
    if (!contexts) throw std::runtime_error(contexts.error().to_string());
    contexts_ = std::move(*contexts);
  }

  std::pair<tcp::socket, tcp::socket> connected_pair() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
    return {std::move(client), std::move(server)};
  }

  // Runs both sides to their ends, rethrowing the first failure.
  void run(std::function<asio::awaitable<void>()> a, std::function<asio::awaitable<void>()> b) {
    std::exception_ptr failed;
    auto on_end = [&failed](std::exception_ptr e) {
      if (e && !failed) failed = e;
    };
    asio::co_spawn(strand_, std::move(a), on_end);
    asio::co_spawn(strand_, std::move(b), on_end);
    io_.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(io_.stopped()) << "the exchange did not end";
    if (failed) std::rethrow_exception(failed);
  }

  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  TlsContextPair contexts_;
};

template <class Stream>
asio::awaitable<void> handshake(Stream& stream, asio::ssl::stream_base::handshake_type type) {
  auto [ec] = co_await stream.async_handshake(type, kSocketToken);
  if (ec) throw boost::system::system_error(ec, "handshake");
}

// Writes `payload` in writes of `write_size`, each split into a 4-byte head and the rest,
// as the transport sends a frame.
template <class Stream>
asio::awaitable<void> write_all(Stream& stream, const Bytes& payload, std::size_t write_size) {
  for (std::size_t at = 0; at < payload.size();) {
    const std::size_t n = std::min(write_size, payload.size() - at);
    const std::size_t head = std::min<std::size_t>(4, n);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(payload.data() + at, head),
                                                  asio::buffer(payload.data() + at + head, n - head)};
    auto [ec, written] = co_await asio::async_write(stream, parts, kTransferWhole, kSocketToken);
    if (ec) throw boost::system::system_error(ec, "write");
    at += written;
  }
}

template <class Stream>
asio::awaitable<Bytes> read_exactly(Stream& stream, std::size_t size, std::size_t read_size) {
  Bytes got(size);
  for (std::size_t at = 0; at < size;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(got.data() + at, std::min(read_size, size - at)),
                                                   kSocketToken);
    if (ec) throw boost::system::system_error(ec, "read");
    at += n;
  }
  co_return got;
}

struct Shape {
  std::size_t payload;
  std::size_t write_size;
  std::size_t read_size;
};

// Sizes around a record (16 KiB), a write's chunk and the receive buffer, read in pieces
// smaller and larger than what was written.
const Shape kShapes[] = {
    {1, 1, 1},
    {100, 100, 7},
    {16383, 16383, 16384},
    {16385, 16385, 100},
    {TlsStream::kWriteChunk + 1, TlsStream::kWriteChunk + 1, 4096},
    {TlsStream::kLargeWriteChunk + 1, TlsStream::kLargeWriteChunk + 1, 50'000},
    {TlsStream::kLargeWriteChunk * 2 + 5, TlsStream::kLargeWriteChunk * 2 + 5, 1'000'000},
    {TlsStream::kInputCapacity * 3 + 17, 70'000, 1'000'000},
    {1'000'003, 1'000'003, 65536},
    {5'000, 1, 5'000},
};

TEST_F(TlsStreamTest, BytesArriveWholeBetweenOursAndAsiosInBothRoles) {
  for (const bool ours_is_client : {true, false}) {
    for (const auto& shape : kShapes) {
      SCOPED_TRACE(::testing::Message() << "ours is client: " << ours_is_client << ", payload " << shape.payload
                                      << ", writes of " << shape.write_size << ", reads of " << shape.read_size);
      io_.restart();
      auto [client_socket, server_socket] = connected_pair();
      TlsStream ours(std::move(ours_is_client ? client_socket : server_socket),
                     ours_is_client ? *contexts_.client : *contexts_.server);
      AsioTls theirs(std::move(ours_is_client ? server_socket : client_socket),
                     ours_is_client ? *contexts_.server : *contexts_.client);
      const auto ours_role = ours_is_client ? asio::ssl::stream_base::client : asio::ssl::stream_base::server;
      const auto their_role = ours_is_client ? asio::ssl::stream_base::server : asio::ssl::stream_base::client;
      const Bytes request = patterned(shape.payload, 1);
      const Bytes reply = patterned(shape.payload, 2);
      Bytes ours_got;
      Bytes theirs_got;
      run(
          [&]() -> asio::awaitable<void> {
            co_await handshake(ours, ours_role);
            co_await write_all(ours, request, shape.write_size);
            ours_got = co_await read_exactly(ours, reply.size(), shape.read_size);
          },
          [&]() -> asio::awaitable<void> {
            co_await handshake(theirs, their_role);
            theirs_got = co_await read_exactly(theirs, request.size(), shape.read_size);
            co_await write_all(theirs, reply, shape.write_size);
          });
      EXPECT_TRUE(theirs_got == request);
      EXPECT_TRUE(ours_got == reply);
    }
  }
}

// Both sides write 3 MB while reading the other's: neither write can finish before the
// other side reads, so a stream that could not read during its own write would stall,
// and one that mixed up its buffers would garble the bytes.
TEST_F(TlsStreamTest, AReadAndAWriteUnderWayAtOnceKeepBothDirectionsWhole) {
  auto [client_socket, server_socket] = connected_pair();
  TlsStream client(std::move(client_socket), *contexts_.client);
  TlsStream server(std::move(server_socket), *contexts_.server);
  constexpr std::size_t kSize = 3'000'000;
  const Bytes up = patterned(kSize, 3);
  const Bytes down = patterned(kSize, 4);
  Bytes client_got;
  Bytes server_got;
  auto duplex = [&](TlsStream& stream, asio::ssl::stream_base::handshake_type role, const Bytes& out,
                    Bytes& in) -> asio::awaitable<void> {
    co_await handshake(stream, role);
    std::optional<std::exception_ptr> writer_end;
    asio::co_spawn(strand_, write_all(stream, out, 200'000), [&](std::exception_ptr e) { writer_end = e; });
    in = co_await read_exactly(stream, kSize, 50'000);
    while (!writer_end) {
      asio::steady_timer pause(io_, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (*writer_end) std::rethrow_exception(*writer_end);
  };
  run([&] { return duplex(client, asio::ssl::stream_base::client, up, client_got); },
      [&] { return duplex(server, asio::ssl::stream_base::server, down, server_got); });
  EXPECT_TRUE(server_got == up);
  EXPECT_TRUE(client_got == down);
}

// The peer's closing alert ends a read with eof; a connection dropped without one ends it
// with stream_truncated, as Asio's stream reports them (the transport tells a peer that
// closed from a broken connection by these).
TEST_F(TlsStreamTest, TheEndOfAConnectionIsReportedAsAsiosStreamReportsIt) {
  for (const bool alert : {true, false}) {
    SCOPED_TRACE(alert ? "closing alert" : "no closing alert");
    io_.restart();
    auto [client_socket, server_socket] = connected_pair();
    TlsStream ours(std::move(client_socket), *contexts_.client);
    AsioTls theirs(std::move(server_socket), *contexts_.server);
    boost::system::error_code read_ec;
    boost::system::error_code shutdown_ec;
    run(
        [&]() -> asio::awaitable<void> {
          co_await handshake(ours, asio::ssl::stream_base::client);
          std::uint8_t byte = 0;
          auto [ec, n] = co_await ours.async_read_some(asio::buffer(&byte, 1), kSocketToken);
          read_ec = ec;
          if (alert) {
            auto [sec] = co_await ours.async_shutdown(kSocketToken);
            shutdown_ec = sec;
          }
        },
        [&]() -> asio::awaitable<void> {
          co_await handshake(theirs, asio::ssl::stream_base::server);
          if (alert) {
            // Sends its alert, then waits for ours.
            auto [ec] = co_await theirs.async_shutdown(kSocketToken);
            shutdown_ec = ec;
          }
          theirs.next_layer().close();
        });
    if (alert) {
      EXPECT_EQ(read_ec, asio::error::eof) << read_ec.message();
      EXPECT_FALSE(shutdown_ec) << shutdown_ec.message();
    } else {
      EXPECT_EQ(read_ec, asio::ssl::error::stream_truncated) << read_ec.message();
    }
  }
}

// A read waiting for bytes ends at once when its cancellation slot fires (the server's
// idle wait at shutdown), and a handshake with a peer of another CA fails on both sides
// instead of hanging.
TEST_F(TlsStreamTest, AWaitingReadIsCancelledAndAForeignPeerFailsTheHandshake) {
  {
    auto [client_socket, server_socket] = connected_pair();
    TlsStream ours(std::move(client_socket), *contexts_.client);
    AsioTls theirs(std::move(server_socket), *contexts_.server);
    asio::cancellation_signal signal;
    boost::system::error_code read_ec;
    run(
        [&]() -> asio::awaitable<void> {
          co_await handshake(ours, asio::ssl::stream_base::client);
          std::uint8_t byte = 0;
          auto [ec, n] = co_await ours.async_read_some(asio::buffer(&byte, 1),
                                                       asio::bind_cancellation_slot(signal.slot(), kSocketToken));
          read_ec = ec;
          theirs.next_layer().close();
        },
        [&]() -> asio::awaitable<void> {
          co_await handshake(theirs, asio::ssl::stream_base::server);
          asio::steady_timer pause(io_, std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::use_awaitable);
          signal.emit(asio::cancellation_type::terminal);
        });
    EXPECT_EQ(read_ec, asio::error::operation_aborted) << read_ec.message();
  }
  {
    io_.restart();
    test::TestCa other("Another CA");
    auto foreign = tls_configs(other.node("node-b"));
    ASSERT_TRUE(foreign.has_value());
    auto [client_socket, server_socket] = connected_pair();
    TlsStream ours(std::move(client_socket), *contexts_.client);
    TlsStream stranger(std::move(server_socket), *foreign->server);
    boost::system::error_code ours_ec;
    boost::system::error_code stranger_ec;
    run(
        [&]() -> asio::awaitable<void> {
          auto [ec] = co_await ours.async_handshake(asio::ssl::stream_base::client, kSocketToken);
          ours_ec = ec;
        },
        [&]() -> asio::awaitable<void> {
          auto [ec] = co_await stranger.async_handshake(asio::ssl::stream_base::server, kSocketToken);
          stranger_ec = ec;
        });
    EXPECT_EQ(ours_ec.category(), asio::error::get_ssl_category()) << ours_ec.message();
    EXPECT_NE(ours_ec.message().find("certificate verify failed"), std::string::npos) << ours_ec.message();
    EXPECT_TRUE(stranger_ec) << "the server took a client it cannot have verified";
  }
}

// Each key update a peer asks for makes OpenSSL answer with one of ours, which waits for
// our next write: a peer asking again and again of a connection that only reads must not
// grow that without end.
TEST_F(TlsStreamTest, APeerAskingForKeyUpdatesCannotGrowWhatWaitsToBeSent) {
  auto [client_socket, server_socket] = connected_pair();
  TlsStream ours(std::move(server_socket), *contexts_.server);
  AsioTls theirs(std::move(client_socket), *contexts_.client);
  constexpr int kUpdates = 20'000;
  boost::system::error_code read_ec;
  std::size_t read = 0;
  run(
      [&]() -> asio::awaitable<void> {
        co_await handshake(ours, asio::ssl::stream_base::server);
        std::uint8_t bytes[64];
        for (;;) {
          auto [ec, n] = co_await ours.async_read_some(asio::buffer(bytes), kSocketToken);
          read += n;
          if (ec) {
            read_ec = ec;
            break;
          }
        }
        ours.next_layer().close();
      },
      [&]() -> asio::awaitable<void> {
        co_await handshake(theirs, asio::ssl::stream_base::client);
        const std::uint8_t byte = 1;
        for (int i = 0; i < kUpdates; ++i) {
          if (SSL_key_update(theirs.native_handle(), SSL_KEY_UPDATE_REQUESTED) != 1) break;
          auto [ec, n] = co_await asio::async_write(theirs, asio::buffer(&byte, 1), kSocketToken);
          if (ec) break;
        }
        theirs.next_layer().close();
      });
  EXPECT_EQ(read_ec, asio::error::no_buffer_space) << read_ec.message() << " after " << read << " bytes";
  EXPECT_LT(read, static_cast<std::size_t>(kUpdates));
}

// The transport writes each frame with write_whole, which first offers it to the kernel
// without waiting. With small socket buffers and a reader that starts late, the kernel
// takes only part of most frames: the rest must follow in order, each write must report
// its whole size, and on TLS the answers to the peer's key updates, which OpenSSL leaves
// for the next write, must go out ahead of the frames without garbling them.
TEST_F(TlsStreamTest, WholeFrameWritesArriveWholeWhenTheSocketTakesOnlyPartOfThem) {
  // Frame sizes: tiny, around a record and a write's chunk (the largest sealed at once),
  // and larger (written in pieces, the large piece past its bound).
  const std::size_t kSizes[] = {1,
                                5,
                                4096,
                                16'385,
                                TlsStream::kWriteChunk,
                                TlsStream::kWriteChunk + 1,
                                TlsStream::kLargeWriteChunk,
                                TlsStream::kLargeWriteChunk + 1,
                                400'000};
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    io_.restart();
    auto [writer_socket, reader_socket] = connected_pair();
    writer_socket.set_option(asio::socket_base::send_buffer_size(32768));
    std::optional<TlsStream> writer_tls;
    std::optional<AsioTls> reader_tls;
    if (tls) {
      writer_tls.emplace(std::move(writer_socket), *contexts_.client);
      reader_tls.emplace(std::move(reader_socket), *contexts_.server);
    }
    Bytes sent;
    Bytes got;
    std::vector<std::pair<std::size_t, std::size_t>> results;  // asked, reported
    bool writes_done = false;
    const auto frames = [&](auto& stream) -> asio::awaitable<void> {
      for (int round = 0; round < 3; ++round) {
        for (const std::size_t size : kSizes) {
          // A frame as the transport sends it: a head, an empty part, the body.
          const Bytes frame = patterned(size, static_cast<std::uint8_t>(round * 16 + sent.size()));
          const std::size_t head = std::min<std::size_t>(4, size);
          const std::array<asio::const_buffer, 3> parts{asio::buffer(frame.data(), head), asio::const_buffer(),
                                                        asio::buffer(frame.data() + head, size - head)};
          auto [ec, n] = co_await write_whole(stream, ConstBuffers(parts.data(), parts.size()));
          if (ec) throw boost::system::system_error(ec, "write_whole");
          results.emplace_back(size, n);
          sent.insert(sent.end(), frame.begin(), frame.end());
        }
      }
      writes_done = true;
    };
    std::size_t total = 0;
    for (const std::size_t size : kSizes) total += 3 * size;
    const auto slow_reader = [&](auto& stream) -> asio::awaitable<void> {
      // Late, so the writer's socket fills first.
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      got = co_await read_exactly(stream, total, 7000);
    };
    if (tls) {
      run(
          [&]() -> asio::awaitable<void> {
            co_await handshake(*writer_tls, asio::ssl::stream_base::client);
            // Reading the peer's key updates leaves OpenSSL's answers for the first frame.
            const Bytes asked = co_await read_exactly(*writer_tls, 3, 1);
            if (asked.size() != 3) throw std::runtime_error("key updates not read");
            co_await frames(*writer_tls);
          },
          [&]() -> asio::awaitable<void> {
            co_await handshake(*reader_tls, asio::ssl::stream_base::server);
            // Each asks the writer's OpenSSL for an answer, left for the writer's next write.
            for (int i = 0; i < 3; ++i) {
              if (SSL_key_update(reader_tls->native_handle(), SSL_KEY_UPDATE_REQUESTED) != 1) {
                throw std::runtime_error("key update refused");
              }
              const std::uint8_t byte = 0;
              auto [ec, n] = co_await asio::async_write(*reader_tls, asio::buffer(&byte, 1), kSocketToken);
              if (ec) throw boost::system::system_error(ec, "key update");
            }
            co_await slow_reader(*reader_tls);
          });
    } else {
      run([&] { return frames(writer_socket); }, [&] { return slow_reader(reader_socket); });
    }
    EXPECT_TRUE(writes_done);
    for (const auto& [asked, reported] : results) EXPECT_EQ(reported, asked);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
  }
}

// A write to a connection the peer reset fails with the socket's error; it is never
// reported as sent.
TEST_F(TlsStreamTest, AWholeFrameWriteToAResetConnectionFails) {
  auto [writer, reader] = connected_pair();
  reader.set_option(asio::socket_base::linger(true, 0));
  reader.close();  // a reset, not an orderly end
  boost::system::error_code last;
  std::size_t reported = 0;
  run(
      [&]() -> asio::awaitable<void> {
        const Bytes frame = patterned(1000, 9);
        const std::array<asio::const_buffer, 1> parts{asio::buffer(frame)};
        // The first send may still be taken before the reset is seen.
        for (int i = 0; i < 50 && !last; ++i) {
          auto [ec, n] = co_await write_whole(writer, ConstBuffers(parts.data(), parts.size()));
          last = ec;
          reported = n;
          asio::steady_timer pause(io_, std::chrono::milliseconds(2));
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      []() -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(last == asio::error::broken_pipe || last == asio::error::connection_reset) << last.message();
  EXPECT_EQ(reported, 0U);
}

}  // namespace
}  // namespace kyr::core::mesh::tls_stream_test
