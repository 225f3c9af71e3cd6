// Several Raft requests outstanding on the one Raft connection to a peer: written
// without waiting for earlier replies, answered in order, bounded in number; a cut
// fails every outstanding request, and the next one goes on a new connection.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "../transport/transport_fixture.hpp"
#include "core/mesh/raft/raft_network_transport.hpp"
#include "support/eventually.hpp"
#include "support/tcp_proxy.hpp"

namespace kyr::core::mesh::transport_test {
namespace {

namespace asio = boost::asio;
using Direction = kyr::test::TcpProxy::Direction;

// An append handler that holds each request until `release` says so (or five seconds
// pass), counting how many it holds at once; it answers with the request's
// prev_log_index, so the caller can tell which reply is which.
struct HoldingPeer : std::enable_shared_from_this<HoldingPeer> {
  std::atomic<bool> open{false};  // for `release` to read
  std::atomic<int> held{0};
  std::atomic<int> most_held{0};
  std::atomic<int> seen{0};
  std::function<bool(int, int)> release;  // given this request's arrival number, and how many have come

  std::shared_ptr<const AppendEntriesHandler> handler() {
    // The handler keeps the peer: a request may still be held when a failed test ends.
    return std::make_shared<const AppendEntriesHandler>(
        [self = shared_from_this()](AppendEntriesRequest r) { return hold(self, std::move(r)); });
  }
  static asio::awaitable<AppendEntriesResponse> hold(std::shared_ptr<HoldingPeer> self, AppendEntriesRequest r) {
    const int now = ++self->held;
    const int mine = ++self->seen;
    int most = self->most_held.load();
    while (now > most && !self->most_held.compare_exchange_weak(most, now)) {
    }
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000 && !self->open.load() && !self->release(mine, self->seen.load()); ++i) {
      tick.expires_after(std::chrono::milliseconds(5));
      (void)co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --self->held;
    co_return AppendEntriesResponse{.term = r.term, .matched_index = r.prev_log_index, .success = true,
                                    .rejected = 0, .last_log_index = r.prev_log_index};
  }
};

AppendEntriesRequest append_after(std::uint64_t prev) {
  return AppendEntriesRequest{.leader_id = "cli", .entries = {}, .term = 2, .prev_log_index = prev, .prev_log_term = 2,
                              .leader_commit = 0};
}

// Writes `requests` one after another, then awaits their replies: each reply's index, or
// 0 for a failed one.
asio::awaitable<std::vector<std::uint64_t>> pipelined(std::shared_ptr<CapnpTransport> client,
                                                      std::vector<AppendEntriesRequest> requests) {
  std::vector<RaftReplyReceiver> replies;
  for (auto& request : requests) {
    auto started = co_await client->start_raft_request("srv", std::move(request), std::chrono::seconds(10));
    if (!started) break;
    replies.push_back(std::move(*started));
  }
  std::vector<std::uint64_t> out;
  for (auto& r : replies) {
    auto got = co_await r.recv();
    out.push_back(got && *got ? std::get<AppendEntriesResponse>(**got).last_log_index : 0);
  }
  co_return out;
}

// `n` empty appends after indexes 1..n.
asio::awaitable<std::vector<std::uint64_t>> pipelined(std::shared_ptr<CapnpTransport> client, int n) {
  std::vector<AppendEntriesRequest> requests;
  for (int i = 1; i <= n; ++i) requests.push_back(append_after(static_cast<std::uint64_t>(i)));
  co_return co_await pipelined(std::move(client), std::move(requests));
}

class RaftPipelineTest : public TransportFixture {};

TEST_F(RaftPipelineTest, RequestsOverlapOnOneConnectionAndAnswerInOrder) {
  kyr::test::TestCa ca;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto server = start(tls ? tls_config_for("srv", ca.node("srv")) : plain_config("srv"));
    auto client = start(tls ? tls_config_for("cli", ca.node("cli")) : plain_config("cli"));
    kyr::test::TcpProxy proxy(at(server));
    proxy.set_delay(Direction::ToServer, std::chrono::milliseconds(20));
    constexpr int kN = 8;
    // Nothing is answered before all eight are at the server: a connection that waited
    // for each reply before the next request would hold one at a time.
    auto peer = std::make_shared<HoldingPeer>();
    peer->release = [](int, int seen) { return seen >= kN; };
    server->set_append_entries_handler(peer->handler());
    know(client, "srv", proxy.endpoint());

    std::vector<std::uint64_t> expected;
    for (int i = 1; i <= kN; ++i) expected.push_back(static_cast<std::uint64_t>(i));
    EXPECT_EQ(run(pipelined(client, kN)), expected);
    EXPECT_EQ(peer->most_held.load(), kN);
    EXPECT_EQ(client->pool().raft_connections.size(), 1u);
    // A plain call afterwards takes its turn on the same connection.
    peer->open = true;
    auto after = run(client->send_append_entries("srv", append_after(77), std::chrono::seconds(10)));
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_EQ(after->last_log_index, 77u);
  }
}

TEST_F(RaftPipelineTest, ACutFailsEveryOutstandingRequestAndTheNextGoesOnANewConnection) {
  auto server = start(plain_config("srv"));
  auto client = start(plain_config("cli"));
  kyr::test::TcpProxy proxy(at(server));
  auto peer = std::make_shared<HoldingPeer>();
  peer->release = [](int, int) { return false; };  // until `open`
  server->set_append_entries_handler(peer->handler());
  know(client, "srv", proxy.endpoint());

  constexpr int kN = 6;
  auto done = std::async(std::launch::async, [&] { return run(pipelined(client, kN)); });
  ASSERT_TRUE(kyr::test::eventually([&] { return peer->held.load() == kN; }));
  proxy.cut_now();
  // Every outstanding request fails; none waits for its limit of ten seconds to learn it.
  EXPECT_EQ(done.get(), std::vector<std::uint64_t>(kN, 0));
  peer->open = true;
  auto next = run(client->send_append_entries("srv", append_after(9), std::chrono::seconds(10)));
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(next->last_log_index, 9u);
}

// Large and small appends outstanding together, each read into a pooled buffer while
// earlier ones are still being handled: every entry arrives whole, with none of another
// frame's bytes, and every large buffer goes back to its pool.
TEST_F(RaftPipelineTest, LargeAndSmallAppendsHeldTogetherArriveWhole) {
  kyr::test::TestCa ca;
  // Bodies on both sides of 64 KiB (the small pool's largest buffer), large before small.
  const std::vector<std::size_t> sizes{900'000, 16, 300'000, 0, 65'536, 65'537, 8, 70'000};
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto server = start(tls ? tls_config_for("srv", ca.node("srv")) : plain_config("srv"));
    auto client = start(tls ? tls_config_for("cli", ca.node("cli")) : plain_config("cli"));
    std::atomic<int> arrived{0};
    // Answers with prev_log_index when the entry holds exactly its size in its own byte,
    // 0 otherwise; nothing is answered before every request has arrived.
    server->set_append_entries_handler(std::make_shared<const AppendEntriesHandler>(
        [&arrived, &sizes](AppendEntriesRequest r) -> asio::awaitable<AppendEntriesResponse> {
          const auto n = static_cast<int>(sizes.size());
          ++arrived;
          asio::steady_timer tick(co_await asio::this_coro::executor);
          for (int i = 0; i < 1000 && arrived.load() < n; ++i) {
            tick.expires_after(std::chrono::milliseconds(5));
            (void)co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          const auto at = r.prev_log_index - 1;
          bool whole = at < sizes.size() && r.entries.size() == 1 && r.entries[0].data.size() == sizes[at];
          for (const auto b : whole ? r.entries[0].data : Bytes{}) whole = whole && b == static_cast<std::uint8_t>(at + 1);
          co_return AppendEntriesResponse{.term = r.term, .matched_index = 0, .success = whole, .rejected = 0,
                                          .last_log_index = whole ? r.prev_log_index : 0};
        }));
    know(client, "srv", at(server));
    std::vector<AppendEntriesRequest> requests;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto request = append_after(i + 1);
      request.entries.push_back(MeshLogEntry{.data = Bytes(sizes[i], static_cast<std::uint8_t>(i + 1)), .context = {},
                                             .term = 2, .index = i + 2, .entry_type = 1});
      requests.push_back(std::move(request));
    }
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 1; i <= sizes.size(); ++i) expected.push_back(i);
    EXPECT_EQ(run(pipelined(client, std::move(requests))), expected);
    EXPECT_EQ(client->pool().raft_connections.size(), 1u);
    // The five bodies above 64 KiB were held at once, each in a buffer of its own, and each
    // went back once its reply was written.
    EXPECT_TRUE(kyr::test::eventually([&] { return server->frame_pool().kept_buffers() == 5; }))
        << server->frame_pool().kept_buffers();
  }
}

// The network half over a real transport, to a peer that is slow to answer: several
// appends outstanding at once, never more than the bound, each result handed to the
// engine in order.
TEST_F(RaftPipelineTest, TheNetworkKeepsSeveralAppendsOutstandingToASlowPeer) {
  auto server = start(plain_config("srv"));
  auto client = start(plain_config("cli"));
  kyr::test::TcpProxy proxy(at(server));
  proxy.set_delay(Direction::ToServer, std::chrono::milliseconds(10));
  auto peer = std::make_shared<HoldingPeer>();
  constexpr std::uint64_t kN = 40;
  // Slow: each waits for the next request to arrive (the last for nobody).
  peer->release = [](int mine, int seen) { return seen > mine || seen == static_cast<int>(kN); };
  server->set_append_entries_handler(peer->handler());
  know(client, "srv", proxy.endpoint());

  auto loop = asio::make_strand(runtime_.executor());
  auto network = TransportRaftNetwork::create(
      {.transport = client, .loop = loop, .io = runtime_.executor(), .election_timeout = std::chrono::seconds(10),
       .max_outstanding = 4});
  std::mutex mutex;
  std::vector<std::uint64_t> results;
  asio::post(loop, [&] {
    network->start(raft_node_id_of("cli"), "cli", [&](std::unique_ptr<ReceivedRaftMessage> m) {
      std::lock_guard lock(mutex);
      if (m->get()->type == RAFT_IO_APPEND_ENTRIES_RESULT) results.push_back(m->get()->append_entries_result.last_log_index);
    });
  });
  asio::post(loop, [&] {
    for (std::uint64_t i = 1; i <= kN; ++i) {
      raft_message m{};
      m.type = RAFT_IO_APPEND_ENTRIES;
      m.server_id = raft_node_id_of("srv");
      m.server_address = "srv";
      // Heartbeats after different indexes: none continues another, so none merge.
      m.append_entries.term = 2;
      m.append_entries.prev_log_index = i * 10;
      m.append_entries.prev_log_term = 2;
      network->send(m);
    }
  });
  const bool all = kyr::test::eventually([&] {
    std::lock_guard lock(mutex);
    return results.size() == kN;
  });
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(all) << results.size() << " results; " << peer->seen.load() << " requests seen, peak "
                     << network->peak_outstanding();
  }
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 1; i <= kN; ++i) expected.push_back(i * 10);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(results, expected);
  }
  EXPECT_GT(network->peak_outstanding(), 1u);
  EXPECT_LE(network->peak_outstanding(), 4u);
  EXPECT_LE(peer->most_held.load(), 4);
  std::promise<void> stopped;
  asio::post(loop, [&] {
    network->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
}

}  // namespace
}  // namespace kyr::core::mesh::transport_test
