#include "core/mesh/transport/connection_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log/log_capture.hpp"
#include "core/mesh/transport/incoming_peer_connection.hpp"
#include "transport_fixture.hpp"

namespace kyr::core::mesh::transport_test {
namespace {

class ConnectionPoolTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    auto config = plain_config("peer");
    config.timeouts.handshake = std::chrono::seconds(30);
    peer_ = start(config);
  }
  TransportResult<PeerConnectionPtr> get(ConnectionPool& pool, const std::string& node) {
    return run(pool.get_or_connect(node, at(peer_), nullptr));
  }

  std::shared_ptr<CapnpTransport> peer_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(ConnectionPoolTest, EvictsLeastRecentlyUsedAtTheLimit) {
  log::ScopedLogCapture capture;
  ConnectionPool pool(nullptr, 1, std::chrono::seconds(2), clock_);
  auto first = get(pool, "n1");
  ASSERT_TRUE(first.has_value());
  clock_->advance(std::chrono::seconds(10));
  ASSERT_TRUE(get(pool, "n2").has_value());
  EXPECT_FALSE(pool.connections.contains("n1"));
  EXPECT_EQ((*first)->state(), ConnectionState::Disconnected);
  auto idle = capture.sink().find("Mission I134: Evicted idle connections to make room");
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->field("evicted_idle")->as_int(), 0);
  auto forced = capture.sink().find("Mission I134: Force-evicted LRU connections");
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(forced->field("force_evicted")->as_int(), 1);
  EXPECT_EQ(pool.pending(), 0u);
}

TEST_F(ConnectionPoolTest, EvictsIdleConnectionsFirst) {
  log::ScopedLogCapture capture;
  ConnectionPool pool(nullptr, 1, std::chrono::seconds(2), clock_);
  ASSERT_TRUE(get(pool, "n1").has_value());
  clock_->advance(std::chrono::seconds(301));
  ASSERT_TRUE(get(pool, "n2").has_value());
  EXPECT_EQ(capture.sink().find("Mission I134: Evicted idle connections to make room")->field("evicted_idle")->as_int(), 1);
  EXPECT_FALSE(capture.sink().find("Mission I134: Force-evicted LRU connections").has_value());
}

TEST_F(ConnectionPoolTest, ReservationsCountAndComeBack) {
  ConnectionPool pool(nullptr, 2, std::chrono::seconds(2), clock_);
  pool.pending_reservations = 2;
  auto refused = get(pool, "n1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Connection limit exceeded");
  EXPECT_EQ(pool.pending(), 2u);
  pool.pending_reservations = 0;
  // A connect failure inserts nothing and keeps the count.
  auto nowhere = run(pool.get_or_connect("n2", Endpoint(boost::asio::ip::address_v4::loopback(), 1), nullptr));
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().kind(), TransportError::Kind::ConnectionFailed);
  EXPECT_EQ(pool.pending(), 0u);
  EXPECT_EQ(pool.connection_count(), 0u);
}

TEST_F(ConnectionPoolTest, StubsAreNeverHandedOut) {
  ConnectionPool pool(nullptr, 1, std::chrono::seconds(2), clock_);
  auto stub = std::make_shared<IncomingPeerConnection>("n1", at(peer_));
  EXPECT_TRUE(pool.register_incoming("n1", stub));
  // Stubs do not count: the limit of one still has room.
  auto outgoing = get(pool, "n1");
  ASSERT_TRUE(outgoing.has_value());
  EXPECT_NE(outgoing->get(), stub.get());
  EXPECT_FALSE(pool.register_incoming("n1", std::make_shared<IncomingPeerConnection>("n1", at(peer_))));
  EXPECT_EQ(pool.connections.get("n1")->get(), outgoing->get());
  EXPECT_EQ(run(stub->send(Bytes{1})).error().to_string(), "Connection failed: Cannot send on incoming connection stub");
  EXPECT_TRUE(stub->is_reused());
  EXPECT_TRUE(stub->is_secure());
  EXPECT_EQ(stub->state(), ConnectionState::Connected);
}

TEST_F(ConnectionPoolTest, ConcurrentCallersShareOneNewConnection) {
  ConnectionPool pool(nullptr, 10, std::chrono::seconds(2), clock_);
  auto both = run([](ConnectionPool* p, Endpoint addr) -> boost::asio::awaitable<std::pair<PeerConnection*, PeerConnection*>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = co_await (p->get_or_connect("n1", addr, nullptr) && p->get_or_connect("n1", addr, nullptr));
    co_return std::pair{a ? a->get() : nullptr, b ? b->get() : nullptr};
  }(&pool, at(peer_)));
  EXPECT_NE(both.first, nullptr);
  EXPECT_EQ(both.first, both.second);
  EXPECT_EQ(pool.connection_count(), 1u);
}

}  // namespace
}  // namespace kyr::core::mesh::transport_test
