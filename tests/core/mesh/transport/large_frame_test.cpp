// Large bodies: buffers kept for the next frame within a budget, payloads written where
// they lie instead of copied, and reused buffers that never show an earlier frame's bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "core/mesh/transport/frame_buffer.hpp"
#include "support/eventually.hpp"
#include "transport_fixture.hpp"

namespace kyr::core::mesh::transport_test {
namespace {

Bytes joined(const OutgoingBody& body) {
  Bytes out;
  body.append_to(out);
  return out;
}

bool written_in_place(const OutgoingBody& body, const Bytes& payload) {
  for (const auto piece : body.pieces()) {
    if (!payload.empty() && piece.data() == payload.data()) return true;
  }
  return false;
}

Bytes patterned(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

TEST(FrameBufferPoolTest, KeepsTheBestFitWithinItsBudget) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  FrameBufferPool pool(3 * kMiB);
  auto one = pool.take(kMiB);
  auto two = pool.take(2 * kMiB);
  auto small = pool.take(100);
  EXPECT_EQ(one.capacity(), kMiB);
  EXPECT_EQ(small.capacity(), 64u * 1024);
  const auto* one_data = one.prepare(kMiB).data();
  pool.give(std::move(two));
  pool.give(std::move(one));
  EXPECT_EQ(pool.kept_bytes(), 3 * kMiB);
  // Past the budget: freed, not kept.
  pool.give(std::move(small));
  EXPECT_EQ(pool.kept_buffers(), 2u);
  // The smallest that fits comes back, and a buffer asked to hold more grows.
  auto again = pool.take(500'000);
  EXPECT_EQ(again.prepare(500'000).data(), one_data);
  EXPECT_EQ(pool.kept_bytes(), 2 * kMiB);
  EXPECT_EQ(again.prepare(kMiB + 1).size(), kMiB + 1);
  EXPECT_GT(again.capacity(), kMiB);
}

TEST(FrameBufferPoolTest, OfEqualFitsHandsOutTheOneGivenLast) {
  FrameBufferPool pool;
  std::vector<FrameBuffer> held;
  std::vector<const std::uint8_t*> memory;
  for (int i = 0; i < 3; ++i) {
    held.push_back(pool.take(100'000));
    memory.push_back(held.back().prepare(100'000).data());
  }
  for (auto& b : held) pool.give(std::move(b));
  for (int i = 2; i >= 0; --i) {
    auto again = pool.take(100'000);
    EXPECT_EQ(again.prepare(100'000).data(), memory[static_cast<std::size_t>(i)]) << i;
  }
}

TEST(FrameBufferPoolTest, ReceivedBodiesGoBackToThePoolTheyCameFrom) {
  BufferPool small;
  FrameBufferPool large;
  const auto available = small.available();
  {
    ReceivedBody body(small, large, 100);
    EXPECT_EQ(body.bytes().size(), 100u);
    ReceivedBody big(small, large, BufferPool::kMaxKeptCapacity + 1);
    EXPECT_EQ(big.bytes().size(), BufferPool::kMaxKeptCapacity + 1);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.bytes().data()) % 8, 0u);
  }
  EXPECT_EQ(small.available(), available);
  EXPECT_EQ(large.kept_buffers(), 1u);
}

// Every body reads back as what was sent; only large whole-word payloads are written in
// place (a payload ending inside a word would send the bytes after it up to the word's
// end), and everything else is byte for byte what the flat encoders make.
TEST(OutgoingBodyTest, ServiceBodiesReadBackAndReferenceOnlyWholeWordPayloads) {
  struct Case {
    std::size_t size;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {0, false},         {100, false},       {kReferencedPayloadMin - 8, false}, {kReferencedPayloadMin, true},
      {kReferencedPayloadMin + 1, false}, {1'000'000, true}, {1'000'001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const ServiceRequest request{"echo", "corr", ServiceMessage{"topic", patterned(c.size, 3), 3, std::nullopt}};
    auto body = encode_service_request_body(request).value();
    EXPECT_EQ(written_in_place(body, request.message.payload), c.in_place);
    const auto bytes = joined(body);
    EXPECT_EQ(bytes.size(), body.size());
    EXPECT_EQ(decode_service_request(bytes).value(), request);
    if (!c.in_place) {
      EXPECT_EQ(bytes, encode_service_request(request).value());
    }

    const ServiceResult result{ServiceResult::Reply{request.message}};
    const auto reply = joined(encode_service_reply_body("corr", result).value());
    const auto decoded = decode_service_reply(reply).value();
    EXPECT_EQ(std::get<ServiceResponse>(decoded), (ServiceResponse{"corr", result}));
    if (!c.in_place) {
      EXPECT_EQ(reply, encode_service_reply("corr", result).value());
    }
  }
}

TEST(OutgoingBodyTest, FramePartsJoinSmallPiecesAndLeaveLargeOnesInPlace) {
  const std::array<std::uint8_t, 5> head{6, 0, 0, 0, 0};
  auto staging = BufferPool().get();
  const ServiceRequest small{"echo", "c", ServiceMessage{"t", patterned(64, 1), 2, std::nullopt}};
  const auto small_body = encode_service_request_body(small).value();
  auto parts = frame_buffers(head, small_body, staging);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].size(), head.size() + small_body.size());

  const ServiceRequest large{"echo", "c", ServiceMessage{"t", patterned(1'000'000, 2), 2, std::nullopt}};
  const auto large_body = encode_service_request_body(large).value();
  parts = frame_buffers(head, large_body, staging);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].data(), large.message.payload.data());
  Bytes whole;
  for (const auto& part : parts) {
    const auto* p = static_cast<const std::uint8_t*>(part.data());
    whole.insert(whole.end(), p, p + part.size());
  }
  Bytes expected(head.begin(), head.end());
  large_body.append_to(expected);
  EXPECT_EQ(whole, expected);
}

// Large frames take longer than the fixture's short limits on a loaded machine.
TransportConfig roomy(TransportConfig config) {
  config.timeouts.tls_handshake = config.timeouts.handshake = config.timeouts.frame = std::chrono::seconds(10);
  return config;
}

class LargeFrameTest : public TransportFixture {};

// Sizes on both sides of every buffer boundary, large before small, so each size reads
// into a buffer an earlier frame used; over TLS and plain TCP.
TEST_F(LargeFrameTest, EverySizeRoundTripsThroughReusedBuffers) {
  kyr::test::TestCa ca;
  const std::vector<std::size_t> sizes = {1'000'000, 64,     1'000'001, 65'536, 65'537, 16'384,
                                          0,         200'000, 3,        16'383, 999'992};
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto server = start(roomy(tls ? tls_config_for("srv", ca.node("srv")) : plain_config("srv")));
    auto client = start(roomy(tls ? tls_config_for("cli", ca.node("cli")) : plain_config("cli")));
    server->register_handler("echo", echo_handler());
    ASSERT_TRUE(run(client->connect_peer("srv", at(server))).has_value());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(sizes[i]);
      const auto payload = patterned(sizes[i], static_cast<std::uint8_t>(i));
      MeshMessage call{ServiceRequest{"echo", "c", ServiceMessage{"t", payload, 2, std::nullopt}}};
      auto answer = run(client->send_mesh_message("srv", std::move(call)));
      ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
      const auto* reply = std::get_if<ServiceResult::Reply>(&std::get<ServiceResponse>(*answer).result.value);
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->message.payload, payload);
    }
    // One buffer served every large frame on each side: each frame took the one the frame
    // before gave back. The server gives it back after its reply is written.
    EXPECT_TRUE(kyr::test::eventually([&] { return server->frame_pool().kept_buffers() == 1; }));
    EXPECT_EQ(client->frame_pool().kept_buffers(), 1u);
    EXPECT_EQ(client->connection_count(), 1u);
  }
}

// The server's reply to each frame is exactly the reply to that frame alone, whatever
// a longer frame left in the buffers before it.
TEST_F(LargeFrameTest, AShortFrameAfterALongOneCarriesNoOldBytes) {
  auto server = start(roomy(plain_config("srv")));
  server->register_handler("echo", echo_handler());
  RawClient raw(at(server));
  ASSERT_TRUE(raw.handshake("raw"));
  const std::vector<std::pair<std::size_t, std::uint8_t>> frames = {
      {1'000'000, 0xaa}, {10, 0x11}, {200'001, 0x22}, {70'000, 0x33}, {1'000'000, 0xaa}, {0, 0}, {65'540, 0x44}};
  for (const auto& [size, fill] : frames) {
    SCOPED_TRACE(size);
    const ServiceRequest request{"echo", fmt::format("c{}", size), ServiceMessage{"t", Bytes(size, fill), 2, std::nullopt}};
    ASSERT_TRUE(raw.write(frame_of(6, encode_service_request(request).value())));
    const auto reply = raw.reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, joined(encode_service_reply_body(request.correlation_id,
                                                       ServiceResult{ServiceResult::Reply{request.message}})
                                 .value()));
  }
}

// A large frame is read and its reply written as a whole, and neither waits on more than
// its own connection: a body that stops half-way meets the frame limit, and a peer that
// sends large requests but never reads the replies holds only its own connection while
// another is answered; the stuck write ends when that peer goes.
TEST_F(LargeFrameTest, AStalledOrUnreadLargeFrameHoldsOnlyItsConnection) {
  auto server = start(plain_config("srv"));
  server->register_handler("echo", echo_handler());
  const ServiceRequest big{"echo", "c-big", ServiceMessage{"t", Bytes(1'000'000, 0x5a), 2, std::nullopt}};
  const auto frame = frame_of(6, encode_service_request(big).value());

  RawClient stalled(at(server));
  ASSERT_TRUE(stalled.handshake("stalled"));
  ASSERT_TRUE(stalled.write(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2))));
  EXPECT_TRUE(stalled.closed_by_server());

  boost::asio::io_context io;
  tcp::socket deaf(io);
  deaf.connect(at(server));
  const std::string line = "HANDSHAKE:deaf:app\n";
  boost::asio::write(deaf, boost::asio::buffer(line));
  Bytes ack(14);
  boost::asio::read(deaf, boost::asio::buffer(ack));
  std::atomic<int> sent{0};
  std::thread writer([&] {
    boost::system::error_code ec;
    for (int i = 0; i < 64 && !ec; ++i) {
      boost::asio::write(deaf, boost::asio::buffer(frame), ec);
      if (!ec) sent.fetch_add(1);
    }
  });
  EXPECT_TRUE(kyr::test::eventually([&] { return sent.load() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(sent.load(), 64) << "nothing held the unread replies back";

  RawClient other(at(server));
  ASSERT_TRUE(other.handshake("other"));
  ASSERT_TRUE(other.write(frame_of(6, encode_service_request(service_call("small")).value())));
  const auto reply = other.reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(topic_of(decode_service_reply(*reply)), "small");

  // The writer may be blocked in a write: the socket is shut from here at the system
  // call, which the socket object allows from another thread.
  ::shutdown(deaf.native_handle(), SHUT_RDWR);
  writer.join();
  boost::system::error_code ec;
  deaf.close(ec);
  EXPECT_TRUE(kyr::test::eventually([&] { return server->in_flight() == 0; }));
}

}  // namespace
}  // namespace kyr::core::mesh::transport_test
