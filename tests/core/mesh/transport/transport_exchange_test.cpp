// Request and reply between two transports, over TLS and plain TCP, and the client side's
// own steps (handshake, framing, deadlines) against scripted peers.
#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <map>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log/log_capture.hpp"
#include "support/eventually.hpp"
#include "transport_fixture.hpp"

namespace kyr::core::mesh::transport_test {
namespace {

class TransportExchangeTest : public TransportFixture {
 protected:
  struct Pair {
    std::shared_ptr<CapnpTransport> server;
    std::shared_ptr<CapnpTransport> client;
  };
  // An echo server "srv" and a client "cli" connected to it.
  Pair echo_pair(bool tls, kyr::test::TestCa& ca) {
    auto server = start(tls ? tls_config_for("srv", ca.node("srv")) : plain_config("srv"));
    auto client = start(tls ? tls_config_for("cli", ca.node("cli")) : plain_config("cli"));
    server->register_handler("echo", echo_handler());
    EXPECT_TRUE(run(client->connect_peer("srv", at(server))).has_value());
    return {server, client};
  }
  struct Pipelined {
    std::shared_ptr<CapnpTransport> client;
    PeerConnectionPtr connection;
  };
  // A client "cli" on one connection to `peer`, whose line is wide enough that a loaded
  // machine's gap between two requests' starts never decides who shares it.
  Pipelined pipelined_client(ScriptedPeer& peer) {
    auto client = start(plain_config("cli"));
    EXPECT_TRUE(run(client->connect_peer("p", peer.endpoint())).has_value());
    auto connection = run(client->get_connection("p")).value();
    connection->reply_turns()->set_spread(std::chrono::seconds(5));
    return {client, connection};
  }
};

// The payload a service call's reply carries, if it is a reply.
std::optional<Bytes> payload_of(const TransportResult<MeshMessage>& answer) {
  if (!answer) return std::nullopt;
  const auto* reply = std::get_if<ServiceResponse>(&*answer);
  if (reply == nullptr) return std::nullopt;
  const auto* echoed = std::get_if<ServiceResult::Reply>(&reply->result.value);
  if (echoed == nullptr) return std::nullopt;
  return echoed->message.payload;
}

TEST_F(TransportExchangeTest, ServiceRequestOverTlsAndPlainTcp) {
  kyr::test::TestCa ca;
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto [server, client] = echo_pair(tls, ca);
    EXPECT_EQ(topic_of(run(client->send_mesh_message("srv", service_call("hello")))), "hello");
    EXPECT_EQ(topic_of(run(client->send_mesh_message("srv", service_call("x", "missing")))),
              "remote: Service 'missing' not found");
    EXPECT_EQ(topic_of(run(client->send_mesh_message("srv", service_call("fail")))), "remote: handler broke");
    // Payloads on both sides of the size where a frame is no longer joined with its header.
    for (const std::size_t size : {std::size_t{65000}, std::size_t{300000}}) {
      auto call = service_call("big");
      call.message.payload.resize(size);
      for (std::size_t i = 0; i < size; ++i) call.message.payload[i] = static_cast<std::uint8_t>(i * 7);
      const auto sent = call.message.payload;
      EXPECT_EQ(payload_of(run(client->send_mesh_message("srv", std::move(call)))), sent) << size;
    }
    EXPECT_TRUE(client->is_connected("srv"));
    EXPECT_EQ(client->connected_peers(), std::vector<std::string>{"srv"});
    // The server knows the client by the id it announced.
    EXPECT_TRUE(kyr::test::eventually([&] { return server->is_connected("cli"); }));
    EXPECT_EQ(client->pool().connections.get("srv").value()->is_secure(), tls);
  }
}

// Each kind with nothing registered for it is answered with its refusal, not dropped.
TEST_F(TransportExchangeTest, EachKindWithoutAHandler) {
  auto server = start(plain_config("srv"));
  auto client = start(plain_config("cli"));
  ASSERT_TRUE(run(client->connect_peer("srv", at(server))).has_value());
  auto connection = run(client->get_connection("srv")).value();
  auto ask = [&](MeshMessageType kind, const TransportResult<Bytes>& body) {
    return run(client->request(connection, static_cast<std::uint8_t>(kind), body.value())).value();
  };
  EXPECT_EQ(decode_append_entries_reply(ask(MeshMessageType::AppendEntries, encode_append_entries({"cli", {}, 7, 0, 0, 0}))).value(),
            (AppendEntriesResponse{7, 0, false}));
  EXPECT_EQ(decode_vote_reply(ask(MeshMessageType::RequestVote, encode_request_vote({"cli", 8, 0, 0, 0}))).value(),
            (VoteResponse{8, false}));
  EXPECT_EQ(decode_install_snapshot_reply(ask(MeshMessageType::InstallSnapshot, encode_install_snapshot({7, "cli", 1, 1, {9}})))
                .value(),
            (InstallSnapshotResponse{7, false}));
  EXPECT_EQ(decode_forwarded_registration_reply(ask(MeshMessageType::ForwardedRegistration,
                                                    encode_forwarded_registration({"s", "n", "c5", {}})))
                .value(),
            (ForwardedRegistrationResult{false, "No forwarded registration handler available", "c5"}));
  EXPECT_EQ(decode_service_reply(ask(MeshMessageType::ServiceRequest, encode_service_request(service_call("t", "nobody"))))
                .value(),
            MeshMessage{RemoteError{"Service 'nobody' not found"}});
  const Bytes envelope = encode_bundle_has_reply(true).value();  // any struct will do
  EXPECT_EQ(decode_event_publication_reply(ask(MeshMessageType::EventPublication,
                                               encode_event_publication({"c7", std::make_shared<const Bytes>(envelope)})))
                .value(),
            (EventPublicationAck{"c7", false, "No event publication handler available"}));
  EXPECT_EQ(decode_registry_query_reply(ask(MeshMessageType::RegistryQuery, encode_registry_query({"m", "c8"}))).value(),
            (RegistryQueryResult{false, "", "No registry query handler available", "c8"}));
  EXPECT_EQ(decode_registry_write_reply(ask(MeshMessageType::RegistryWrite, encode_registry_write({"w", "c9"}))).value(),
            (RegistryWriteResult{false, "No registry write handler available", "c9"}));
  EXPECT_EQ(decode_bundle_fetch_reply(ask(MeshMessageType::BundleFetch, encode_bundle_fetch("sum"))).value(), BundleFetchReply{});
  EXPECT_EQ(decode_bundle_has_reply(ask(MeshMessageType::BundleHas, encode_bundle_has("sum"))).value(), false);
}

boost::asio::awaitable<AppendEntriesResponse> accept_entries(AppendEntriesRequest r) {
  co_return AppendEntriesResponse{r.term, r.prev_log_index + r.entries.size(), true};
}
boost::asio::awaitable<bool> has_every_bundle(std::string, std::string) { co_return true; }

TEST_F(TransportExchangeTest, RaftAndBundleSendersReachTheirHandlers) {
  auto server = start(plain_config("srv"));
  auto client = start(plain_config("cli"));
  server->set_append_entries_handler(
      std::make_shared<const AppendEntriesHandler>([](AppendEntriesRequest r) { return accept_entries(std::move(r)); }));
  server->set_bundle_has_handler(std::make_shared<const BundleHasHandler>(
      [](std::string c, std::string p) { return has_every_bundle(std::move(c), std::move(p)); }));
  ASSERT_TRUE(run(client->connect_peer("srv", at(server))).has_value());
  auto reply = run(client->send_append_entries("srv", {"cli", {{{1}, {}, 3, 5, 0}}, 3, 4, 3, 4}, std::chrono::seconds(5)));
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(*reply, (AppendEntriesResponse{3, 5, true}));
  EXPECT_EQ(client->pool().raft_connections.size(), 1u);
  auto has = run(client->send_mesh_message("srv", BundleHas{"sum", "req-1"}));
  ASSERT_TRUE(has.has_value());
  EXPECT_EQ(std::get<BundleHasResult>(*has), (BundleHasResult{"req-1", true}));

  // A blocked peer is refused before any connection is touched.
  EXPECT_FALSE(run(client->set_peer_blocked("srv", true)));
  EXPECT_TRUE(run(client->set_peer_blocked("srv", true)));
  EXPECT_EQ(run(client->send_vote("srv", {"cli", 1, 0, 0, 0}, std::chrono::seconds(5))).error().to_string(),
            "Connection failed: Peer srv is blocked for partition testing");
  EXPECT_EQ(topic_of(run(client->send_mesh_message("srv", service_call("x")))),
            "error: Connection failed: Peer srv is blocked for partition testing");
  EXPECT_TRUE(run(client->set_peer_blocked("srv", false)));
  EXPECT_FALSE(run(client->set_peer_blocked("never", false)));
  // A kind send_mesh_message does not carry.
  EXPECT_EQ(topic_of(run(client->send_mesh_message("srv", RegistryQuery{"m", "c"}))), "error: Invalid message format");
}

// The frame a request writes, and a reply of length 0.
TEST_F(TransportExchangeTest, RequestFraming) {
  std::optional<Bytes> seen;
  ScriptedPeer peer({[&](tcp::socket& s) {
    (void)ScriptedPeer::read_line(s);
    ScriptedPeer::send(s, kHandshakeAck);
    seen = ScriptedPeer::read_frame(s);
    ScriptedPeer::send(s, Bytes{0, 0, 0, 0});
  }});
  auto client = start(plain_config("cli"));
  ASSERT_TRUE(run(client->connect_peer("p", peer.endpoint())).has_value());
  auto connection = run(client->get_connection("p")).value();
  auto reply = run(client->request(connection, 6, Bytes{}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty());
  EXPECT_EQ(seen, (Bytes{6, 0, 0, 0, 0}));
}

// The client's handshake against answers that are not the acknowledgement.
TEST_F(TransportExchangeTest, HandshakeAnswers) {
  struct Case {
    std::string answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"HANDSHAKE_ACK\r", "Invalid message format"},
      {"HANDSHAKE_NAK\n", "Invalid message format"},
      {"HANDSHAKE", "Network error: Read error: early eof"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({[&](tcp::socket& s) {
      (void)ScriptedPeer::read_line(s);
      ScriptedPeer::send(s, c.answer);
    }});
    auto client = start(plain_config("cli"));
    auto outcome = run(client->connect_peer("p", peer.endpoint()));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(), c.error) << c.answer;
    // Nothing half-made is pooled, and the failure waits for a retry.
    EXPECT_EQ(client->connection_count(), 0u);
    EXPECT_TRUE(client->retry_entry("p").has_value());
  }
}

// A failed handshake leaves nothing behind, so the next call opens a fresh connection
// and handshakes it, rather than sending frames on one the peer never accepted.
TEST_F(TransportExchangeTest, RefusedHandshakeThenWorkingCall) {
  auto server = start(plain_config("srv"));
  server->register_handler("echo", echo_handler());
  std::atomic<int> connections{0};
  ScriptedPeer refusing({[&](tcp::socket& s) {
    ++connections;
    (void)ScriptedPeer::read_line(s);
    ScriptedPeer::send(s, "HANDSHAKE_NAK\n");
  }});
  auto client = start(plain_config("cli"));
  EXPECT_FALSE(run(client->connect_peer("srv", refusing.endpoint())).has_value());
  // The peer moves to its real address.
  ASSERT_TRUE(run(client->connect_peer("srv", at(server))).has_value());
  EXPECT_EQ(topic_of(run(client->send_mesh_message("srv", service_call("after")))), "after");
  EXPECT_EQ(connections.load(), 1);
}

// A reply announcing 4 GiB - 1 is refused before anything is allocated, and the
// connection goes.
TEST_F(TransportExchangeTest, HugeReplyLengthIsRefused) {
  ScriptedPeer peer({[&](tcp::socket& s) {
    (void)ScriptedPeer::read_line(s);
    ScriptedPeer::send(s, kHandshakeAck);
    (void)ScriptedPeer::read_frame(s);
    ScriptedPeer::send(s, Bytes{0xff, 0xff, 0xff, 0xff});
  }});
  auto client = start(plain_config("cli"));
  ASSERT_TRUE(run(client->connect_peer("p", peer.endpoint())).has_value());
  auto outcome = run(client->send_mesh_message("p", service_call("x")));
  EXPECT_EQ(topic_of(outcome), "error: Message too large: 4294967295 bytes");
  EXPECT_EQ(client->connection_count(), 0u);
}

// Requests in flight on one connection each get the reply to their own. The peer
// answers once the requests it was given have stopped coming for a moment, so it sees
// them pipelined or one at a time, as their deadlines allow.
TEST_F(TransportExchangeTest, RequestsInFlightEachGetTheirOwnReply) {
  std::atomic<int> most_read_before_answering{0};
  ScriptedPeer peer({[&](tcp::socket& s) {
    (void)ScriptedPeer::read_line(s);
    ScriptedPeer::send(s, kHandshakeAck);
    int answered = 0;
    while (answered < 3) {
      std::vector<std::uint8_t> marks;
      auto frame = ScriptedPeer::read_frame(s);
      if (!frame || frame->size() != 6) return;
      marks.push_back(frame->back());
      // More already on the way are read before answering any.
      for (;;) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) break;
        frame = ScriptedPeer::read_frame(s);
        if (!frame || frame->size() != 6) return;
        marks.push_back(frame->back());
      }
      most_read_before_answering = std::max<int>(most_read_before_answering, static_cast<int>(marks.size()));
      for (const auto mark : marks) ScriptedPeer::send(s, Bytes{2, 0, 0, 0, mark, mark});
      answered += static_cast<int>(marks.size());
    }
  }});
  auto client = start(plain_config("cli"));
  ASSERT_TRUE(run(client->connect_peer("p", peer.endpoint())).has_value());
  auto connection = run(client->get_connection("p")).value();
  const std::vector<Bytes> bodies = {{1}, {2}, {3}};
  std::vector<std::future<TransportResult<Bytes>>> calls;
  for (const auto& body : bodies) {
    calls.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()),
                                          client->request(connection, 6, body), boost::asio::use_future));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto reply = calls[i].get();
    ASSERT_TRUE(reply.has_value()) << i << ": " << reply.error().to_string();
    EXPECT_EQ(*reply, (Bytes{bodies[i][0], bodies[i][0]})) << i;
  }
  EXPECT_EQ(client->connection_count(), 1u);
  std::cout << most_read_before_answering.load() << " of 3 requests were on the stream at once\n";
}

// Which requests may share a connection's line, and how a cut ends the others: by the
// deadlines given, not by the clock.
TEST(ReplyTurnsTest, DeadlinesDecideWhoSharesTheLineAndHowACutEndsIt) {
  using namespace std::chrono_literals;
  const auto t = ReplyTurns::Clock::now() + 10s;
  ReplyTurns turns;
  auto first = turns.join(t).value();
  EXPECT_FALSE(first.call || first.drained);  // an empty line: read at once
  auto near = turns.join(t + 4ms).value();
  ASSERT_TRUE(near.call);
  auto far = turns.join(t + 50ms).value();
  ASSERT_TRUE(far.drained);  // waits, unsent, for the line to empty
  auto early = turns.join(t - 50ms).value();
  ASSERT_TRUE(early.drained);
  // The reader has its reply: the next one is called; the line empties after it.
  turns.next();
  EXPECT_TRUE(near.call->try_recv().has_value());
  EXPECT_FALSE(far.drained->try_recv().has_value());
  turns.next();
  EXPECT_TRUE(far.drained->try_recv().has_value());
  EXPECT_TRUE(early.drained->try_recv().has_value());

  // A failure cut ends those written behind at once; a deadline cut leaves them to their
  // own deadlines. Either way the line takes nobody more.
  for (const bool held : {false, true}) {
    ReplyTurns line;
    (void)line.join(t).value();
    auto behind = line.join(t).value();
    auto waiting = line.join(t + 1s).value();
    line.break_line(TransportError::connection_failed("Connection closed"), held);
    auto ended = behind.call->try_recv();
    if (held) {
      EXPECT_FALSE(ended.has_value()) << "held until its own deadline";
    } else {
      ASSERT_TRUE(ended.has_value());
      ASSERT_FALSE(ended->has_value());
      EXPECT_EQ(ended->error().to_string(), "Connection failed: Connection closed");
    }
    EXPECT_TRUE(waiting.drained->try_recv().has_value()) << "looks again and finds the line broken";
    EXPECT_FALSE(line.join(t).has_value());
  }
}

// A request cut at its deadline while another waits behind it. With deadlines close
// together the second was written too and ends as Timeout with the first; with its
// deadline far beyond, it waited unsent and may go elsewhere. When the one behind is cut
// first, the reader's reply is lost with the line, and it too ends as Timeout, at its own
// deadline. Either way the connection goes, and the next call opens a new one.
TEST_F(TransportExchangeTest, ACutAtADeadlineEndsTheRequestsBehindItByTheirDeadlines) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds first_limit;
    milliseconds second_limit;
    int frames_read;  // by the peer after the first request
    std::string second_error;
  };
  const std::vector<Case> cases = {
      {milliseconds(150), milliseconds(150), 2, "Timeout occurred"},
      {milliseconds(150), std::chrono::seconds(20), 1,
       "Connection failed: Connection dropped before the request was sent"},
      {milliseconds(600), milliseconds(150), 2, "Timeout occurred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first_limit.count()) + "/" + std::to_string(c.second_limit.count()));
    std::atomic<int> frames_read{0};
    auto hold = [&](tcp::socket& s) {
      (void)ScriptedPeer::read_line(s);
      ScriptedPeer::send(s, kHandshakeAck);
      auto first = ScriptedPeer::read_frame(s);
      if (!first) return;
      ScriptedPeer::send(s, Bytes{1, 0, 0, 0, first->back()});
      // What follows is read and never answered, until the client closes the stream.
      while (ScriptedPeer::read_frame(s)) ++frames_read;
    };
    auto answer = [&](tcp::socket& s) {
      (void)ScriptedPeer::read_line(s);
      ScriptedPeer::send(s, kHandshakeAck);
      auto frame = ScriptedPeer::read_frame(s);
      if (frame) ScriptedPeer::send(s, Bytes{1, 0, 0, 0, frame->back()});
    };
    ScriptedPeer peer({hold, answer});
    auto [client, connection] = pipelined_client(peer);
    const Bytes one{1}, two{2}, three{3}, four{4};
    EXPECT_EQ(run(client->request(connection, 6, one)).value(), Bytes{1});
    // The strand starts them in order: the second comes after the first.
    const auto ex = boost::asio::make_strand(runtime_.executor());
    const auto started = std::chrono::steady_clock::now();
    auto cut = boost::asio::co_spawn(ex, client->request(connection, 6, two, c.first_limit), boost::asio::use_future);
    auto behind = boost::asio::co_spawn(ex, client->request(connection, 6, three, c.second_limit),
                                        boost::asio::use_future);
    auto cut_outcome = cut.get();
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.first_limit) << "ended before its deadline";
    ASSERT_FALSE(cut_outcome.has_value());
    EXPECT_EQ(cut_outcome.error().to_string(), "Timeout occurred");
    // Well inside a 20 s limit.
    ASSERT_EQ(behind.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto behind_outcome = behind.get();
    ASSERT_FALSE(behind_outcome.has_value());
    EXPECT_EQ(behind_outcome.error().to_string(), c.second_error);
    // The old connection takes nothing more; the next call goes on a new one.
    EXPECT_EQ(run(client->request(connection, 6, four)).error().to_string(),
              "Connection failed: Connection dropped before the request was sent");
    EXPECT_EQ(client->connection_count(), 0u);
    auto fresh = run(client->get_connection("p")).value();
    EXPECT_EQ(run(client->request(fresh, 6, four)).value(), Bytes{4});
    EXPECT_EQ(frames_read.load(), c.frames_read);
  }
}

// A connection whose writes start late: the request is on the line, its frame not yet
// on the stream, when another's deadline cuts the line.
class LateWrites final : public PeerConnection {
 public:
  LateWrites(PeerConnectionPtr inner, std::chrono::milliseconds delay) : inner_(std::move(inner)), delay_(delay) {}
  std::string debug_string() const override { return inner_->debug_string(); }
  std::string node_id() const override { return inner_->node_id(); }
  ConnectionState state() const override { return inner_->state(); }
  Endpoint addr() const override { return inner_->addr(); }
  bool is_secure() const override { return inner_->is_secure(); }
  std::optional<std::string> peer_identity() const override { return inner_->peer_identity(); }
  bool is_reused() const override { return inner_->is_reused(); }
  void mark_reused() override { inner_->mark_reused(); }
  boost::asio::awaitable<TransportResult<void>> send(std::span<const std::uint8_t> bytes) override {
    return send(bytes, {});
  }
  boost::asio::awaitable<TransportResult<void>> send(std::span<const std::uint8_t> head,
                                                     std::span<const std::uint8_t> body) override {
    boost::asio::steady_timer late(co_await boost::asio::this_coro::executor, delay_);
    (void)co_await late.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return co_await inner_->send(head, body);
  }
  boost::asio::awaitable<TransportResult<std::size_t>> receive_bytes(std::span<std::uint8_t> buffer) override {
    return inner_->receive_bytes(buffer);
  }
  boost::asio::awaitable<void> close() override { return inner_->close(); }
  std::shared_ptr<AsyncMutex<>> request_lock() const override { return inner_->request_lock(); }
  std::shared_ptr<ReplyTurns> reply_turns() const override { return inner_->reply_turns(); }
  void abandon() override { inner_->abandon(); }

 private:
  PeerConnectionPtr inner_;
  std::chrono::milliseconds delay_;
};

// The first request on the line leaves early: at its deadline, or given up by its caller
// (as a router does at its own deadline, before the transport's). The request behind it
// ends as Timeout at its own deadline, like the rest of the line, not at once as a closed
// connection its caller would take for the peer's failure: whether it was written, or was
// still to be written (its write starting late) when the stream closed.
TEST_F(TransportExchangeTest, ARequestThatLeftEarlyHoldsTheOthersToTheirDeadlines) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool given_up;
    const char* first_outcome;
  };
  const std::vector<Case> cases = {
      {"cut at its deadline, the next one written late", false, "Timeout occurred"},
      {"given up by its caller", true, "given up"},
  };
  // Both return what became of the first request.
  auto leave = [](std::shared_ptr<CapnpTransport> c, PeerConnectionPtr on,
                  bool give_up) -> boost::asio::awaitable<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    const Bytes body{1};
    if (!give_up) {
      auto r = co_await c->request(on, 6, body, milliseconds(150));
      co_return r ? std::string("answered") : r.error().to_string();
    }
    boost::asio::steady_timer patience(co_await boost::asio::this_coro::executor, milliseconds(150));
    auto first = co_await (c->request(on, 6, body, std::chrono::seconds(1)) ||
                           patience.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return first.index() == 1 ? std::string("given up") : std::string("answered");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({[&](tcp::socket& s) {
      (void)ScriptedPeer::read_line(s);
      ScriptedPeer::send(s, kHandshakeAck);
      while (ScriptedPeer::read_frame(s)) {
      }
    }});
    auto [client, connection] = pipelined_client(peer);
    // Written 250 ms late: after the first request's cut, before its own deadline.
    PeerConnectionPtr second_on = connection;
    if (!c.given_up) second_on = std::make_shared<LateWrites>(connection, milliseconds(250));
    const Bytes two{2};  // the request reads it until it ends
    const auto ex = boost::asio::make_strand(runtime_.executor());
    const auto started = std::chrono::steady_clock::now();
    auto first = boost::asio::co_spawn(ex, leave(client, connection, c.given_up), boost::asio::use_future);
    auto second = boost::asio::co_spawn(ex, client->request(second_on, 6, two, milliseconds(600)),
                                        boost::asio::use_future);
    EXPECT_EQ(first.get(), c.first_outcome);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto outcome = second.get();
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(600)) << "ended before its deadline";
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(), "Timeout occurred");
    EXPECT_EQ(client->connection_count(), 0u);
  }
}

// A request its peer leaves hanging (a stopped module's, or a ping's cut short at its
// limit) holds up no other: one due at another time goes out on another connection and
// is answered at once, and the hung one's time-out fails nothing but itself.
TEST_F(TransportExchangeTest, AHungRequestHoldsUpNoRequestBesideIt) {
  using std::chrono::milliseconds;
  auto server = start(plain_config("srv"));
  server->register_handler("echo", echo_handler());
  server->register_handler(
      "hang", std::make_shared<const MessageHandler>(
                  [](ServiceRequest, std::string) -> boost::asio::awaitable<std::expected<ServiceResult, std::string>> {
                    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
                    (void)co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                    co_return std::unexpected(std::string("woke"));
                  }));
  auto client = start(plain_config("cli"));
  ASSERT_TRUE(run(client->connect_peer("srv", at(server))).has_value());
  const auto ex = boost::asio::make_strand(runtime_.executor());
  for (const auto hung_limit : {milliseconds(300), milliseconds(3000)}) {
    auto hung = boost::asio::co_spawn(ex, client->send_mesh_message("srv", service_call("stuck", "hang"), hung_limit),
                                      boost::asio::use_future);
    std::this_thread::sleep_for(milliseconds(50));  // the hung one is on the pooled connection
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(topic_of(run(client->send_mesh_message("srv", service_call("beside-" + std::to_string(i)),
                                                       std::chrono::seconds(20)))),
                "beside-" + std::to_string(i))
          << "beside a request with a limit of " << hung_limit.count() << " ms";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000)) << "held up by the hung request";
    ASSERT_EQ(hung.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(topic_of(hung.get()), "error: Timeout occurred");
    // And after the cut, the next request is answered too.
    EXPECT_EQ(topic_of(run(client->send_mesh_message("srv", service_call("after"), std::chrono::seconds(20)))),
              "after");
  }
}

// A request cut by a failure (here the peer closing the stream) ends the requests written
// behind it at once, with the connection, whatever their deadlines.
TEST_F(TransportExchangeTest, AFailedRequestEndsTheRequestsWrittenBehindIt) {
  ScriptedPeer peer({[&](tcp::socket& s) {
    (void)ScriptedPeer::read_line(s);
    ScriptedPeer::send(s, kHandshakeAck);
    (void)ScriptedPeer::read_frame(s);
    (void)ScriptedPeer::read_frame(s);
    // Half a reply, then the stream ends.
    ScriptedPeer::send(s, Bytes{4, 0});
  }});
  auto [client, connection] = pipelined_client(peer);
  const Bytes one{1}, two{2};
  const auto ex = boost::asio::make_strand(runtime_.executor());
  auto first = boost::asio::co_spawn(ex, client->request(connection, 6, one, std::chrono::seconds(20)),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(ex, client->request(connection, 6, two, std::chrono::seconds(20)),
                                      boost::asio::use_future);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto first_outcome = first.get();
  ASSERT_FALSE(first_outcome.has_value());
  EXPECT_NE(first_outcome.error().to_string(), "Timeout occurred");
  auto second_outcome = second.get();
  ASSERT_FALSE(second_outcome.has_value());
  EXPECT_EQ(second_outcome.error().to_string(), "Connection failed: Connection closed");
  EXPECT_EQ(client->connection_count(), 0u);
}

// A request whose caller gives up on it: false when it was given up.
boost::asio::awaitable<bool> given_up_after(boost::asio::awaitable<TransportResult<Bytes>> request,
                                            std::chrono::milliseconds patience) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, patience);
  auto first = co_await (std::move(request) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return first.index() == 0;
}

// Requests behind a write that a peer stopped reading. Cut at the first one's deadline,
// or by its caller giving up, the requests behind it that never left are free to go
// elsewhere at once. With the first frame through, those queued meanwhile leave together
// in one write, which sticks too: the part of it written is held to its deadline, the
// part not written is free at once, and nothing is left holding the connection.
TEST_F(TransportExchangeTest, RequestsBehindAStuckWrite) {
  using std::chrono::milliseconds;
  const Bytes big(std::size_t{8} << 20, 7);
  const Bytes medium(60000, 5);  // copied into the queue
  const Bytes small{3};
  const std::string unsent = "Connection failed: Connection dropped before the request was sent";
  enum class Cut { FirstAtDeadline, FirstGivenUp, Queued };
  for (const Cut cut : {Cut::FirstAtDeadline, Cut::FirstGivenUp, Cut::Queued}) {
    const bool first_goes_through = cut == Cut::Queued;
    SCOPED_TRACE(cut == Cut::Queued         ? "the queued write sticks"
                 : cut == Cut::FirstGivenUp ? "the first write sticks and is given up"
                                            : "the first write sticks");
    std::promise<void> release;
    auto released = release.get_future().share();
    ScriptedPeer peer({[&, released](tcp::socket& s) {
      // Small, so that the stream fills: the client's send buffer and this one hold
      // far less than what the requests behind the first carry.
      s.set_option(boost::asio::socket_base::receive_buffer_size(65536));
      (void)ScriptedPeer::read_line(s);
      ScriptedPeer::send(s, kHandshakeAck);
      // Late, so that the others come while the first is being written.
      std::this_thread::sleep_for(milliseconds(200));
      if (first_goes_through) (void)ScriptedPeer::read_frame(s);
      (void)released.wait_for(std::chrono::seconds(20));
    }});
    auto [client, connection] = pipelined_client(peer);
    const std::weak_ptr<PeerConnection> watched = connection;
    const auto ex = boost::asio::make_strand(runtime_.executor());
    const auto started = std::chrono::steady_clock::now();
    std::future<TransportResult<Bytes>> first;
    std::future<bool> first_given_up;
    if (cut == Cut::FirstGivenUp) {
      first_given_up = boost::asio::co_spawn(
          ex, given_up_after(client->request(connection, 6, big, milliseconds(1500)), milliseconds(600)),
          boost::asio::use_future);
    } else {
      first = boost::asio::co_spawn(ex, client->request(connection, 6, big, milliseconds(600)), boost::asio::use_future);
    }
    std::vector<std::future<TransportResult<Bytes>>> behind;
    for (int i = 0; i < 100; ++i) {
      behind.push_back(boost::asio::co_spawn(ex, client->request(connection, 6, medium, milliseconds(1500)),
                                             boost::asio::use_future));
    }
    auto last = boost::asio::co_spawn(ex, client->request(connection, 6, small, milliseconds(1500)),
                                      boost::asio::use_future);
    connection.reset();
    ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    if (cut == Cut::FirstGivenUp) {
      EXPECT_FALSE(first_given_up.get());
    } else {
      EXPECT_EQ(first.get().error().to_string(), "Timeout occurred");
    }
    const auto last_outcome = last.get();
    const auto last_took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(last_outcome.has_value());
    EXPECT_EQ(last_outcome.error().to_string(), unsent);
    EXPECT_LT(last_took, milliseconds(1500)) << "free to go elsewhere at once";
    std::map<std::string, int> outcomes;
    for (auto& call : behind) {
      const auto outcome = call.get();
      ++outcomes[outcome ? std::string("answered") : outcome.error().to_string()];
    }
    if (first_goes_through) {
      EXPECT_GT(outcomes["Timeout occurred"], 0);
      EXPECT_GT(outcomes[unsent], 0);
      EXPECT_EQ(outcomes["Timeout occurred"] + outcomes[unsent], 100);
      EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(1500)) << "the part written is held";
    } else {
      EXPECT_EQ(outcomes[unsent], 100);
    }
    EXPECT_EQ(client->connection_count(), 0u);
    // The peer still holds the stream open and reads nothing: only the cut ends the write.
    EXPECT_TRUE(kyr::test::eventually([&] { return watched.expired(); })) << "a write still holds the connection";
    release.set_value();
  }
}

// A request whose caller gives up while it waits for the stream (another write holds it)
// ends by an exception before it writes anything. The requests queued behind it are
// unsent, and free to go elsewhere at once rather than at their deadlines.
TEST_F(TransportExchangeTest, ACallerGivingUpBeforeItsWriteFreesTheRequestsQueuedBehindIt) {
  using std::chrono::milliseconds;
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptedPeer peer({[released](tcp::socket& s) {
    s.set_option(boost::asio::socket_base::receive_buffer_size(65536));
    (void)ScriptedPeer::read_line(s);
    ScriptedPeer::send(s, kHandshakeAck);
    (void)released.wait_for(std::chrono::seconds(20));
  }});
  auto [client, connection] = pipelined_client(peer);
  const auto ex = boost::asio::make_strand(runtime_.executor());
  // A write the peer never reads holds the stream.
  const Bytes held(std::size_t{8} << 20, 7);
  auto holder = boost::asio::co_spawn(ex, connection->send(held), boost::asio::use_future);
  std::this_thread::sleep_for(milliseconds(100));
  const Bytes small{3};
  const auto started = std::chrono::steady_clock::now();
  auto first = boost::asio::co_spawn(
      ex, given_up_after(client->request(connection, 6, small, milliseconds(3000)), milliseconds(300)),
      boost::asio::use_future);
  std::this_thread::sleep_for(milliseconds(50));
  auto behind = boost::asio::co_spawn(ex, client->request(connection, 6, small, milliseconds(3000)),
                                      boost::asio::use_future);
  EXPECT_FALSE(first.get());
  ASSERT_EQ(behind.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto outcome = behind.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2500)) << "held to its deadline";
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().to_string(), "Connection failed: Connection dropped before the request was sent");
  // The holder's write ends with the peer; it needs the connection until then.
  release.set_value();
  (void)holder.get();
}

// A frame queued while its caller writes leaves in a write of the queue's own. That write
// may end at once, and the queue's task with it, before its spawn is done with the task's
// cancellation: which must then still be there (a sanitized build sees it freed).
TEST_F(TransportExchangeTest, AFrameQueuedBehindAWriteLeavesInTheQueuesOwnWrite) {
  std::promise<std::vector<std::optional<Bytes>>> seen;
  ScriptedPeer peer({[&](tcp::socket& s) {
    (void)ScriptedPeer::read_line(s);
    ScriptedPeer::send(s, kHandshakeAck);
    std::vector<std::optional<Bytes>> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(ScriptedPeer::read_frame(s));
    seen.set_value(std::move(frames));
  }});
  auto [client, connection] = pipelined_client(peer);
  const boost::asio::any_io_executor strand = boost::asio::make_strand(runtime_.executor());
  const auto exchange = [](PeerConnectionPtr c, boost::asio::any_io_executor on,
                           std::uint8_t n) -> boost::asio::awaitable<std::string> {
    const std::array<std::uint8_t, 5> head{6, 1, 0, 0, 0};
    auto mine = c->queue_frame(head, Bytes{n}, on);
    auto queued = c->queue_frame(head, Bytes{static_cast<std::uint8_t>(n + 1)}, on);
    if (!mine || mine->queued || !queued || !queued->queued) co_return "not placed as expected";
    const std::array<std::uint8_t, 1> body{n};
    const auto sent = co_await c->send(head, body);
    c->wrote_frame(sent, on);
    const auto left = co_await queued->queued->recv();
    if (!left) co_return "queue dropped";
    co_return *left ? "sent" : left->error().to_string();
  };
  for (const std::uint8_t n : {1, 3}) {
    EXPECT_EQ(run(boost::asio::co_spawn(strand, exchange(connection, strand, n), boost::asio::use_awaitable)), "sent");
  }
  auto frames = seen.get_future();
  ASSERT_EQ(frames.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<Bytes> got;
  for (const auto& frame : frames.get()) got.push_back(frame.value_or(Bytes{}));
  const std::vector<Bytes> placed{{6, 1, 0, 0, 0, 1}, {6, 1, 0, 0, 0, 2}, {6, 1, 0, 0, 0, 3}, {6, 1, 0, 0, 0, 4}};
  EXPECT_EQ(got, placed) << "whole, in the order they were placed";
}

// Many callers at once on one connection, over TLS (one strand for the stream's reads
// and writes) and plain TCP, with bodies on both sides of the read-ahead's size.
TEST_F(TransportExchangeTest, ManyCallersShareOneConnection) {
  kyr::test::TestCa ca;
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto [server, client] = echo_pair(tls, ca);
    std::vector<std::string> topics;
    std::vector<std::future<TransportResult<MeshMessage>>> calls;
    for (int i = 0; i < 32; ++i) {
      topics.push_back(i % 8 == 3 ? "sleep:20" : fmt::format("call-{}", i));
      auto request = service_call(topics.back());
      request.message.payload.assign(static_cast<std::size_t>(i) * 2500, static_cast<std::uint8_t>(i));
      MeshMessage message{std::move(request)};
      calls.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()),
                                            client->send_mesh_message("srv", std::move(message)),
                                            boost::asio::use_future));
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto answer = calls[i].get();
      EXPECT_EQ(topic_of(answer), topics[i]) << i;
      EXPECT_EQ(payload_of(answer), Bytes(i * 2500, static_cast<std::uint8_t>(i))) << i;
    }
    EXPECT_EQ(client->pool().connections.size(), 1u);
  }
}

// A call that timed out must not leave its late reply for the next call to read.
TEST_F(TransportExchangeTest, LateReplyDoesNotAnswerTheNextCall) {
  auto server = start(plain_config("srv"));
  server->register_handler("echo", echo_handler());
  auto config = plain_config("cli");
  config.timeouts.request = std::chrono::milliseconds(150);
  auto client = start(config);
  ASSERT_TRUE(run(client->connect_peer("srv", at(server))).has_value());
  EXPECT_EQ(topic_of(run(client->send_mesh_message("srv", service_call("sleep:600")))), "error: Timeout occurred");
  EXPECT_EQ(topic_of(run(client->send_mesh_message("srv", service_call("second")))), "second");
}

// A caller that gives up on a call (here the losing side of `||`) cancels the exchange
// at once, and its connection goes like a timed-out one.
boost::asio::awaitable<std::size_t> call_given_up(std::shared_ptr<CapnpTransport> client) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer patience(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
  auto first = co_await (client->send_mesh_message("srv", service_call("sleep:3000")) ||
                         patience.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return first.index();
}

TEST_F(TransportExchangeTest, CallerCancellationDropsTheConnection) {
  auto server = start(plain_config("srv"));
  server->register_handler("echo", echo_handler());
  auto client = start(plain_config("cli"));
  ASSERT_TRUE(run(client->connect_peer("srv", at(server))).has_value());
  EXPECT_EQ(run(call_given_up(client)), 1u);
  EXPECT_EQ(client->connection_count(), 0u);
  EXPECT_EQ(topic_of(run(client->send_mesh_message("srv", service_call("second")))), "second");
}

// Incoming connections stand in the pool as stubs, but they count towards no limit.
TEST_F(TransportExchangeTest, StubFloodThenOutgoingCall) {
  auto target = start(plain_config("target"));
  target->register_handler("echo", echo_handler());
  auto config = plain_config("busy");
  config.max_connections = 3;
  auto busy = start(config);
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 3; ++i) {
    flood.push_back(std::make_unique<RawClient>(at(busy)));
    ASSERT_TRUE(flood.back()->handshake("flood-" + std::to_string(i)));
  }
  EXPECT_EQ(busy->pool().connections.size(), 3u);
  // One more is past the accepted limit and is closed.
  RawClient extra(at(busy));
  EXPECT_TRUE(extra.closed_by_server());
  ASSERT_TRUE(run(busy->connect_peer("target", at(target))).has_value());
  EXPECT_EQ(topic_of(run(busy->send_mesh_message("target", service_call("out")))), "out");
  // Stubs leave with their connections.
  flood.clear();
  EXPECT_TRUE(kyr::test::eventually([&] { return busy->pool().connections.size() == 1; }));
}

// A loopback port that was free a moment ago.
Endpoint free_loopback_port() {
  boost::asio::io_context io;
  tcp::acceptor probe(io, loopback0());
  return probe.local_endpoint();
}

// Connect failures are retried in the background until the peer is there.
TEST_F(TransportExchangeTest, RetryReconnects) {
  const Endpoint spot = free_loopback_port();
  auto client_config = plain_config("cli");
  client_config.timeouts.retry_tick = std::chrono::milliseconds(20);
  auto client = start(client_config);
  EXPECT_FALSE(run(client->connect_peer("late", spot)).has_value());
  ASSERT_TRUE(client->retry_entry("late").has_value());
  auto config = plain_config("late");
  config.bind_addr = spot;
  auto late = start(config);
  // The retry task marks the peer connected a moment before it drops its entry.
  EXPECT_TRUE(kyr::test::eventually([&] { return client->is_connected("late"); }));
  EXPECT_TRUE(kyr::test::eventually([&] { return !client->retry_entry("late").has_value(); }));
}

TEST_F(TransportExchangeTest, RetryGivesUpAfterTenAttempts) {
  log::ScopedLogCapture capture;
  const Endpoint spot = free_loopback_port();
  auto config = plain_config("cli");
  config.timeouts.retry_tick = std::chrono::milliseconds(1);
  auto client = start(config);
  EXPECT_FALSE(run(client->connect_peer("gone", spot)).has_value());
  EXPECT_TRUE(kyr::test::eventually([&] { return !client->retry_entry("gone").has_value(); }));
  auto given_up = capture.sink().find("Giving up reconnecting to peer");
  ASSERT_TRUE(given_up.has_value());
}

TEST_F(TransportExchangeTest, UnknownPeerAndPlaintextBeyondLoopback) {
  auto client = start(plain_config("cli"));
  EXPECT_EQ(topic_of(run(client->send_mesh_message("nobody", service_call("x")))), "error: Peer not found: nobody");
  auto far = run(client->connect_peer("far", Endpoint(boost::asio::ip::make_address("192.0.2.1"), 7000)));
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().kind(), TransportError::Kind::ConnectionFailed);
  auto config = plain_config("open");
  config.bind_addr = Endpoint(boost::asio::ip::address_v4::any(), 0);
  auto refused = CapnpTransport::create(config);
  EXPECT_FALSE(run(refused->start_transport()).has_value());
  // A second start of the same transport is refused.
  auto started = run(client->start_transport());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(),
            "Network error: Listener already consumed - start() cannot be called twice on the same transport. Create a "
            "new CapnpTransport instance if you need to restart.");
}

// Whether a failed exchange may have reached the peer decides whether a caller may try
// again elsewhere (routing) or report the request as not applied (a forwarded proposal).
TEST(TransportErrorTest, OnlyFailuresBeforeTheWriteCountAsNotSent) {
  const std::vector<std::pair<TransportError, bool>> cases = {
      {TransportError::connection_failed("TCP connection failed: Connection refused"), true},
      {TransportError::connection_failed("Peer alpha is blocked for partition testing"), true},
      {TransportError::connection_failed("Circuit breaker open for alpha: open"), true},
      {TransportError::tls("TLS handshake failed: stream truncated"), true},
      {TransportError::peer_not_found("alpha"), true},
      {TransportError::connection_limit_exceeded(), true},
      {TransportError::connection_failed("Connection closed"), false},
      {TransportError::network("Read failed: Connection reset by peer"), false},
      {TransportError::timeout(), false},
      {TransportError::shutdown(), false},
      {TransportError::invalid_message_format(), false},
  };
  for (const auto& [error, before] : cases) EXPECT_EQ(error.failed_before_sending(), before) << error.to_string();
}

// The display text of each variant, and its diagnostic form (names and quoting as the
// other errors' debug forms have them).
TEST(TransportErrorTest, DisplayAndDebugFormsOfEveryVariant) {
  struct Case {
    TransportError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {TransportError::connection_failed("refused"), "Connection failed: refused", R"(ConnectionFailed("refused"))"},
      {TransportError::tls("bad \"cert\""), "TLS error: bad \"cert\"", R"(TlsError("bad \"cert\""))"},
      {TransportError::serialization("line\nbreak"), "Serialization error: line\nbreak",
       R"(SerializationError("line\nbreak"))"},
      {TransportError::network("reset"), "Network error: reset", R"(NetworkError("reset"))"},
      {TransportError::connection_limit_exceeded(), "Connection limit exceeded", "ConnectionLimitExceeded"},
      {TransportError::rate_limit_exceeded(), "Rate limit exceeded", "RateLimitExceeded"},
      {TransportError::message_too_large(105906177), "Message too large: 105906177 bytes", "MessageTooLarge(105906177)"},
      {TransportError::peer_not_found("node-1"), "Peer not found: node-1", R"(PeerNotFound(NodeId("node-1")))"},
      {TransportError::timeout(), "Timeout occurred", "Timeout"},
      {TransportError::shutdown(), "Transport shutdown", "Shutdown"},
      {TransportError::invalid_message_format(), "Invalid message format", "InvalidMessage"},
      {TransportError::io("Broken pipe"), "IO error: Broken pipe", R"(Io("Broken pipe"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug) << c.display;
  }
}

}  // namespace
}  // namespace kyr::core::mesh::transport_test
