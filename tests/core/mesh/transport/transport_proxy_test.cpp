// Faults between two transports, made by a proxy in the middle: cuts at every stage of
// an exchange, hostile bodies, and a partition that heals.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/tcp_proxy.hpp"
#include "transport_fixture.hpp"

namespace kyr::core::mesh::transport_test {
namespace {

using Direction = kyr::test::TcpProxy::Direction;

class TransportProxyTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    server_ = start(plain_config("srv"));
    server_->register_handler("echo", echo_handler());
    proxy_ = std::make_unique<kyr::test::TcpProxy>(at(server_));
    client_ = fresh_client();
  }
  std::shared_ptr<CapnpTransport> fresh_client() {
    auto config = plain_config("cli");
    config.timeouts.request = std::chrono::milliseconds(300);
    return start(config);
  }
  TransportResult<MeshMessage> call(const std::string& topic, std::size_t payload = 3) {
    auto request = service_call(topic);
    request.message.payload.resize(payload, 0x5a);
    return run(client_->send_mesh_message("srv", std::move(request)));
  }

  std::shared_ptr<CapnpTransport> server_;
  std::shared_ptr<CapnpTransport> client_;
  std::unique_ptr<kyr::test::TcpProxy> proxy_;
};

TEST_F(TransportProxyTest, CutsAtEveryStageThenRecovery) {
  const auto handshake = handshake_line("cli", Channel::App).size();
  struct Case {
    std::string name;
    Direction direction;
    std::size_t after;
    bool during_connect;
    std::size_t payload = 3;
  };
  const std::vector<Case> cases = {
      {"mid-handshake", Direction::ToServer, 5, true},
      {"mid-acknowledgement", Direction::ToClient, 7, true},
      {"mid-frame", Direction::ToServer, handshake + 3, false},
      {"mid-reply", Direction::ToClient, kHandshakeAck.size() + 6, false},
      // Large bodies travel from pooled buffers in pieces; a cut between them is one more place.
      {"mid-large-frame", Direction::ToServer, handshake + 100'000, false, 200'000},
      {"mid-large-reply", Direction::ToClient, kHandshakeAck.size() + 100'000, false, 200'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pooled connection whose far end was cut is only found out on use: each case
    // starts from a client without one.
    client_ = fresh_client();
    proxy_->cut_after(c.direction, c.after);
    if (c.during_connect) {
      EXPECT_FALSE(run(client_->connect_peer("srv", proxy_->endpoint())).has_value());
      EXPECT_EQ(client_->connection_count(), 0u);
    } else {
      ASSERT_TRUE(run(client_->connect_peer("srv", proxy_->endpoint())).has_value());
      EXPECT_NE(topic_of(call("cut", c.payload)), "cut");
    }
    proxy_->cut_after(c.direction, std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(topic_of(call("after", c.payload)), "after");
    EXPECT_TRUE(kyr::test::eventually([&] { return server_->in_flight() == 0; }));
    proxy_->cut_now();
  }
}

TEST_F(TransportProxyTest, PartitionAndHeal) {
  ASSERT_TRUE(run(client_->connect_peer("srv", proxy_->endpoint())).has_value());
  EXPECT_EQ(topic_of(call("before")), "before");
  proxy_->partition(true);
  EXPECT_EQ(topic_of(call("during")), "error: Timeout occurred");
  proxy_->partition(false);
  EXPECT_EQ(topic_of(call("healed")), "healed");
}

// A request whose connection drops fails then, not at its time limit: with a limit of a
// minute, a time-out here means the loss went unnoticed. The second request waits behind
// the first on the peer's one connection when the link is cut.
TEST_F(TransportProxyTest, ADroppedConnectionFailsItsPendingRequestsAtOnce) {
  auto config = plain_config("cli");
  config.timeouts.request = std::chrono::minutes(1);
  client_ = start(config);
  ASSERT_TRUE(run(client_->connect_peer("srv", proxy_->endpoint())).has_value());
  std::vector<TransportResult<MeshMessage>> answers(2, std::unexpected(TransportError::timeout()));
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = run(client_->send_mesh_message("srv", service_call("sleep:3000"))); });
    EXPECT_TRUE(kyr::test::eventually([&] { return server_->in_flight() == 1; }));
  }
  // Sequencing only: the second caller gets to its wait for the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  proxy_->cut_now();
  for (auto& t : callers) t.join();
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().kind(), TransportError::Kind::Timeout) << answer.error().to_string();
  }
}

TEST_F(TransportProxyTest, HostileBodiesCloseOnlyTheirConnection) {
  // Garbage, a segment bomb, a list claiming far more than the body holds, and a length
  // one past the limit.
  Bytes bomb(4 + 600 * 4 + 4, 0xff);
  bomb[0] = 0x57;
  bomb[1] = 0x02;
  bomb[2] = bomb[3] = 0;
  const std::vector<Bytes> frames = {
      frame_of(6, Bytes(64, 0xab)),
      frame_of(6, bomb),
      frame_of(6, {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0xfd, 0xff, 0xff, 0xff}),
      frame_of(6, Bytes(64, 0), 1024 * 1024 + 1),
  };
  for (const auto& frame : frames) {
    RawClient raw(proxy_->endpoint());
    ASSERT_TRUE(raw.handshake("raw"));
    ASSERT_TRUE(raw.write(frame));
    EXPECT_FALSE(raw.reply().has_value());
  }
  ASSERT_TRUE(run(client_->connect_peer("srv", proxy_->endpoint())).has_value());
  EXPECT_EQ(topic_of(call("still-served")), "still-served");
}

}  // namespace
}  // namespace kyr::core::mesh::transport_test
