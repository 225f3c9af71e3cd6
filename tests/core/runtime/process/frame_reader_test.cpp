#include "core/runtime/process/frame_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <thread>

#include "core/runtime/process/ipc_test_support.hpp"
#include "schema/process_ipc.capnp.h"
#include "support/manual_io.hpp"

namespace kyr::core::process {
namespace {

namespace asio = boost::asio;
namespace s = kyr::schema::process;

using testing::message;

Bytes pattern(const std::string& id, std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + id.size());
  return out;
}

Bytes framed(const std::string& id, std::size_t payload_size) {
  const Bytes payload = pattern(id, payload_size);
  const Bytes body = message<s::IpcEnvelope>([&](auto e) {
    e.setMessageType(static_cast<std::uint16_t>(IpcMessageType::Response));
    e.setRequestId(id);
    e.setPayload(capnp::Data::Reader(payload.data(), payload.size()));
  });
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

asio::awaitable<Result<IpcEnvelopeRecord>> next_of(FrameReader* reader, IpcStream* stream, std::atomic<bool>* inside) {
  co_return co_await reader->next(*stream, *inside);
}

class FrameReaderWire : public core::testing::ManualIo {
 protected:
  void SetUp() override { asio::local::connect_pair(ours, theirs); }

  Result<IpcEnvelopeRecord> next() { return drive(next_of(&reader, &ours, &inside)); }

  IpcStream ours{io_};
  IpcStream theirs{io_};
  FrameReader reader;
  std::atomic<bool> inside{false};
};

// However a module's bytes are cut into writes, the same envelopes come out in order:
// around frames near and past the read-ahead buffer's size, and several in one read.
TEST_F(FrameReaderWire, EnvelopesComeOutWholeHoweverTheStreamIsCut) {
  const std::pair<std::string, std::size_t> frames[] = {
      {"small", 10},    {"page", 4000}, {"over-buffer", FrameReader::kReadAhead + 1000},
      {"tiny", 0},      {"near-buffer", FrameReader::kReadAhead - 200}, {"last", 64}};
  Bytes stream;
  for (const auto& [id, size] : frames) {
    const Bytes f = framed(id, size);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (const std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, FrameReader::kReadAhead + 5,
                                stream.size()}) {
    SCOPED_TRACE(cut);
    IpcStream a{io_}, b{io_};
    asio::local::connect_pair(a, b);
    std::thread writer([&] {
      for (std::size_t at = 0; at < stream.size(); at += cut) {
        asio::write(b, asio::buffer(stream.data() + at, std::min(cut, stream.size() - at)));
      }
      b.shutdown(asio::socket_base::shutdown_send);
    });
    FrameReader fresh;
    std::atomic<bool> in{false};
    for (const auto& [id, size] : frames) {
      auto got = drive(next_of(&fresh, &a, &in));
      ASSERT_TRUE(got.has_value()) << id << ": " << got.error().to_string();
      EXPECT_EQ(got->request_id, id);
      EXPECT_EQ(got->payload, pattern(id, size)) << id;
    }
    auto end = drive(next_of(&fresh, &a, &in));
    writer.join();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().to_string(), "Communication error: Failed to read length prefix: early eof");
    EXPECT_FALSE(in.load());
  }
}

// A fault behind a whole frame: the frame comes first, then the fault with the text the
// one-frame reader gives it.
TEST_F(FrameReaderWire, FaultBehindAFrameComesAfterIt) {
  struct Case {
    const char* name;
    Bytes tail;
    const char* error;
  };
  Bytes cut_body = framed("cut", 100);
  cut_body.resize(cut_body.size() - 3);
  Bytes cut_big = framed("big", FrameReader::kReadAhead * 2);
  cut_big.resize(FrameReader::kReadAhead + 100);
  const Case cases[] = {
      {"one over the limit", {0x01, 0x00, 0x00, 0x04, 0xaa},
       "Communication error: Message too large: 67108865 bytes (max 67108864)"},
      {"zero length", {0, 0, 0, 0}, "Communication error: Empty message"},
      {"prefix cut", {0x10, 0x00}, "Communication error: Failed to read length prefix: early eof"},
      {"body cut", cut_body, "Communication error: Failed to read message: early eof"},
      {"body past the buffer cut", cut_big, "Communication error: Failed to read message: early eof"},
  };
  for (const auto& c : cases) {
    IpcStream a{io_}, b{io_};
    asio::local::connect_pair(a, b);
    Bytes raw = framed("first", 20);
    raw.insert(raw.end(), c.tail.begin(), c.tail.end());
    std::thread writer([&] {
      asio::write(b, asio::buffer(raw));
      b.shutdown(asio::socket_base::shutdown_send);
    });
    FrameReader fresh;
    std::atomic<bool> in{false};
    auto first = drive(next_of(&fresh, &a, &in));
    auto fault = drive(next_of(&fresh, &a, &in));
    writer.join();
    ASSERT_TRUE(first.has_value()) << c.name << ": " << first.error().to_string();
    EXPECT_EQ(first->request_id, "first") << c.name;
    ASSERT_FALSE(fault.has_value()) << c.name;
    EXPECT_EQ(fault.error().to_string(), c.error) << c.name;
  }
}

// The connection cuts the stream when a deadline passes while a frame is half in, so the
// flag must say so while the reader waits for the rest, and no longer once it is in.
TEST_F(FrameReaderWire, InsideFrameWhileOnlyPartOfItIsIn) {
  for (const std::size_t size : {std::size_t{100}, FrameReader::kReadAhead * 2}) {
    SCOPED_TRACE(size);
    const Bytes whole = framed("half", size);
    const Bytes next_frame = framed("next", 8);
    const std::size_t half = whole.size() / 2;
    asio::write(theirs, asio::buffer(next_frame));
    ASSERT_TRUE(next().has_value());
    EXPECT_FALSE(inside.load());

    std::thread first_half([&] { asio::write(theirs, asio::buffer(whole.data(), half)); });
    auto pending = asio::co_spawn(io_, next_of(&reader, &ours, &inside), asio::use_future);
    first_half.join();
    for (int i = 0; i < 100; ++i) settle();
    ASSERT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(inside.load());

    std::thread rest([&] { asio::write(theirs, asio::buffer(whole.data() + half, whole.size() - half)); });
    while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) settle();
    rest.join();
    auto got = pending.get();
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->request_id, "half");
    EXPECT_FALSE(inside.load());
  }
}

// Bytes the peer sent that are still in the socket, read or not.
std::size_t in_socket(IpcStream& stream) {
  int n = 0;
  ::ioctl(stream.native_handle(), SIOCINQ, &n);
  return static_cast<std::size_t>(n);
}

// A reader that may leave what it read in the socket does so only between frames, after
// a read that brought one whole frame, while `settle_soon` takes it on; everything else
// comes out before the next read, and every envelope still comes out once, in order.
TEST_F(FrameReaderWire, LeavesSingleFramesInTheSocketUntilSettled) {
  int asked = 0;
  bool soon = true;
  ASSERT_TRUE(reader.defer_consuming(ours, [&] {
    ++asked;
    return soon;
  }));
  std::size_t sent = 0;
  auto send = [&](std::initializer_list<std::pair<const char*, std::size_t>> frames) {
    Bytes raw;
    for (const auto& [id, size] : frames) {
      const Bytes f = framed(id, size);
      raw.insert(raw.end(), f.begin(), f.end());
    }
    asio::write(theirs, asio::buffer(raw));
    return raw.size();
  };
  auto expect = [&](const char* id, std::size_t size) {
    auto got = next();
    ASSERT_TRUE(got.has_value()) << id << ": " << got.error().to_string();
    EXPECT_EQ(got->request_id, id);
    EXPECT_EQ(got->payload, pattern(id, size)) << id;
  };

  send({{"first", 10}});
  expect("first", 10);
  EXPECT_EQ(in_socket(ours), 0u) << "the first read takes its bytes";
  sent = send({{"b", 20}});
  expect("b", 20);
  EXPECT_EQ(in_socket(ours), sent) << "read after one whole frame: left";
  EXPECT_EQ(asked, 1);
  sent += send({{"c", 30}});
  expect("c", 30);
  EXPECT_EQ(in_socket(ours), sent) << "the next read starts past what was left";
  reader.settle(ours);
  EXPECT_EQ(in_socket(ours), 0u);

  sent = send({{"d", 40}});
  expect("d", 40);
  sent += send({{"e", 50}, {"f", 60}});
  expect("e", 50);
  expect("f", 60);
  EXPECT_EQ(in_socket(ours), sent) << "two frames in one read, both left";
  send({{"g", 70}});
  expect("g", 70);
  EXPECT_EQ(in_socket(ours), 0u) << "after a read of two frames: all out, and a plain read";

  // A frame in two parts: what was left goes out before the reader waits for the rest.
  sent = send({{"h", 80}});
  expect("h", 80);
  ASSERT_EQ(in_socket(ours), sent);
  const Bytes split = framed("split", 5000);
  asio::write(theirs, asio::buffer(split.data(), 100));
  auto pending = asio::co_spawn(io_, next_of(&reader, &ours, &inside), asio::use_future);
  for (int i = 0; i < 100; ++i) ManualIo::settle();
  ASSERT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(in_socket(ours), 0u) << "inside a frame nothing is left";
  asio::write(theirs, asio::buffer(split.data() + 100, split.size() - 100));
  while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ManualIo::settle();
  auto got = pending.get();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->payload, pattern("split", 5000));
  EXPECT_EQ(in_socket(ours), 0u);

  // Where nobody will settle soon, the reader takes its bytes out itself.
  send({{"i", 10}});
  expect("i", 10);
  soon = false;
  send({{"j", 10}});
  expect("j", 10);
  EXPECT_EQ(in_socket(ours), 0u);
  send({{"k", 10}});
  expect("k", 10);
  EXPECT_EQ(in_socket(ours), 0u);
}

// Settled from another thread at any moment, as writers do, while the module sends one
// frame at a time (each read then leaves its frame in the socket), now and then cut in
// two or past the read-ahead buffer: each envelope comes out once, whole, in order.
TEST_F(FrameReaderWire, SettlingFromAnotherThreadLosesAndRepeatsNothing) {
  ASSERT_TRUE(reader.defer_consuming(ours, [] { return true; }));
  std::vector<std::pair<std::string, std::size_t>> frames;
  for (std::size_t i = 0; i < 400; ++i) {
    frames.emplace_back("m" + std::to_string(i), (i * 37) % 900 + (i % 50 == 49 ? FrameReader::kReadAhead : 0));
  }
  std::atomic<std::size_t> received{0};
  std::atomic<bool> done{false};
  std::thread module([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      while (received.load() < i && !done.load() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
      // A reader that lost its place waits for a frame that never ends: the end of the
      // stream stops it.
      if (received.load() < i) break;
      const Bytes f = framed(frames[i].first, frames[i].second);
      if (i % 7 == 6) {
        asio::write(theirs, asio::buffer(f.data(), f.size() / 2));
        std::this_thread::yield();
        asio::write(theirs, asio::buffer(f.data() + f.size() / 2, f.size() - f.size() / 2));
      } else {
        asio::write(theirs, asio::buffer(f));
      }
    }
    theirs.shutdown(asio::socket_base::shutdown_send);
  });
  std::thread settler([&] {
    while (!done.load()) {
      reader.settle(ours);
      std::this_thread::yield();
    }
  });
  for (const auto& [id, size] : frames) {
    auto got = next();
    if (!got.has_value() || got->request_id != id || got->payload != pattern(id, size)) {
      done = true;
      settler.join();
      module.join();
      FAIL() << id << ": " << (got ? got->request_id : got.error().to_string());
    }
    received.fetch_add(1);
  }
  done = true;
  settler.join();
  module.join();
  reader.settle(ours);
  EXPECT_EQ(in_socket(ours), 0u);
}

}  // namespace
}  // namespace kyr::core::process
