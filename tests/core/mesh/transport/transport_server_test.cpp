// The accepting side: handshake lines, frame limits, kinds, time limits against slow
// peers, node ids bound to certificates, the global limit, accept errors and shutdown.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "core/log/log_capture.hpp"
#include "support/eventually.hpp"
#include "transport_fixture.hpp"

namespace kyr::core::mesh::transport_test {
namespace {

class TransportServerTest : public TransportFixture {};

// Frames back to back, as one write sends them.
Bytes joined(const std::vector<Bytes>& frames) {
  Bytes all;
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  return all;
}

TEST_F(TransportServerTest, HandshakeLinesOnTheWire) {
  auto server = start(plain_config("srv"));
  struct Case {
    std::string line;
    bool acked;
    std::string node;
  };
  const std::vector<Case> cases = {
      {"HANDSHAKE:node-a:raft\n", true, "node-a"},
      {"HANDSHAKE:a:b:raft\n", true, "a:b"},
      {"HANDSHAKE:node-a:app  \r\n", true, "node-a"},
      {"HANDSHAKE:\n", true, ""},
      {"HANDSHAKE\n", false, ""},
      {" HANDSHAKE:node-a\n", false, ""},
      {"handshake:node-a\n", false, ""},
      {std::string(1023, 'H') + "\n", false, ""},
      {"HANDSHAKE:" + std::string(1013, 'n') + "\n", true, std::string(1013, 'n')},
      {"HANDSHAKE:\xff\n", false, ""},
  };
  for (const auto& c : cases) {
    RawClient client(at(server));
    ASSERT_TRUE(client.write(c.line));
    auto ack = client.read(14);
    EXPECT_EQ(ack.has_value(), c.acked) << c.line.substr(0, 40);
    if (c.acked) {
      EXPECT_TRUE(kyr::test::eventually([&] { return server->pool().connections.get(c.node).has_value(); }));
    }
  }
  // 1024 bytes without a line feed are too many.
  RawClient oversized(at(server));
  ASSERT_TRUE(oversized.write(std::string(1024, 'H')));
  EXPECT_TRUE(oversized.closed_by_server());
}

TEST_F(TransportServerTest, FrameLimitsAndKinds) {
  log::ScopedLogCapture capture;
  auto config = plain_config("srv");
  // 16 MiB must arrive within the frame's limit on a slow machine too.
  config.timeouts.frame = std::chrono::seconds(60);
  auto server = start(config);
  struct Case {
    std::uint8_t kind;
    std::uint32_t length;
    bool rejected_as_oversized;
  };
  const std::vector<Case> cases = {
      {6, 1048576, false}, {6, 1048577, true},  {4, 16777216, false}, {10, 16777216, false},
      {10, 16777217, true}, {200, 1048577, true}, {0, 8, false},        {1, 8, false},
      {12, 8, false},       {200, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.length));
    capture.sink().clear();
    RawClient client(at(server));
    ASSERT_TRUE(client.handshake("cli"));
    // Bodies that are read are garbage: the connection ends either way, without a reply.
    ASSERT_TRUE(client.write(frame_of(c.kind, c.rejected_as_oversized ? Bytes{} : Bytes(c.length, 0), c.length)));
    EXPECT_FALSE(client.reply().has_value());
    EXPECT_TRUE(kyr::test::eventually([&] { return capture.sink().count("Connection handling error") == 1; }));
    const auto rejected = capture.sink().find("Rejected oversized message - potential DoS attack");
    EXPECT_EQ(rejected.has_value(), c.rejected_as_oversized);
    const auto error = capture.sink().find("Connection handling error");
    ASSERT_TRUE(error.has_value());
    ASSERT_NE(error->field("error"), nullptr);
    EXPECT_EQ(error->field("error")->text(), c.rejected_as_oversized
                                         ? fmt::format("Message too large: {} bytes", c.length)
                                         : std::string("Invalid message format"));
  }
  EXPECT_TRUE(kyr::test::eventually([&] { return server->in_flight() == 0; }));
}

// However the bytes of frames arrive, each frame is answered whole and in turn: three in
// one write, one a byte at a time, one split inside its length.
TEST_F(TransportServerTest, FramesAreReadWhateverTheirSplits) {
  auto server = start(plain_config("srv"));
  server->register_handler("echo", echo_handler());
  RawClient client(at(server));
  ASSERT_TRUE(client.handshake("cli"));
  const auto kind = static_cast<std::uint8_t>(MeshMessageType::ServiceRequest);
  auto frame = [&](const std::string& topic) { return frame_of(kind, encode_service_request(service_call(topic)).value()); };
  auto answered = [&](const std::string& topic) {
    auto body = client.reply();
    if (!body) return std::string("closed");
    return topic_of(decode_service_reply(*body));
  };
  ASSERT_TRUE(client.write(joined({frame("a"), frame("b"), frame("c")})));
  for (const char* t : {"a", "b", "c"}) EXPECT_EQ(answered(t), t);
  for (const auto byte : frame("dribbled")) {
    ASSERT_TRUE(client.write(Bytes{byte}));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(answered("dribbled"), "dribbled");
  const auto split = frame("split");
  ASSERT_TRUE(client.write(Bytes(split.begin(), split.begin() + 3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(client.write(Bytes(split.begin() + 3, split.end())));
  EXPECT_EQ(answered("split"), "split");
}

// Frames that come together are handled in turn, and each reply leaves as soon as it is
// made: not held back by the handler of a frame behind it, nor reordered or cut where
// replies of different sizes leave together.
TEST_F(TransportServerTest, RepliesLeaveInOrderAndWithoutWaitingForTheNextHandler) {
  auto server = start(plain_config("srv"));
  auto released = std::make_shared<std::atomic<bool>>(false);
  server->register_handler(
      "echo", std::make_shared<const MessageHandler>(
                  [released](ServiceRequest r, std::string) -> boost::asio::awaitable<std::expected<ServiceResult, std::string>> {
                    if (r.message.topic == "hold") {
                      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
                      for (int i = 0; i < 10000 && !released->load(); ++i) {
                        tick.expires_after(std::chrono::milliseconds(1));
                        boost::system::error_code ec;
                        co_await tick.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
                      }
                    }
                    co_return ServiceResult{ServiceResult::Reply{std::move(r.message)}};
                  }));
  RawClient client(at(server));
  ASSERT_TRUE(client.handshake("cli"));
  const auto kind = static_cast<std::uint8_t>(MeshMessageType::ServiceRequest);
  auto frame = [&](const std::string& topic, std::size_t size) {
    auto call = service_call(topic);
    call.message.payload.assign(size, static_cast<std::uint8_t>(topic.size()));
    return frame_of(kind, encode_service_request(call).value());
  };
  // "a"'s reply comes while the handler of "hold", read with it, still waits.
  ASSERT_TRUE(client.write(joined({frame("a", 3), frame("hold", 3)})));
  auto first = client.reply();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(topic_of(decode_service_reply(*first)), "a");
  released->store(true);
  auto held = client.reply();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(topic_of(decode_service_reply(*held)), "hold");

  // Many small replies (more than one write joins) around one too large to join.
  std::vector<Bytes> frames;
  std::vector<std::pair<std::string, std::size_t>> sent;
  for (int i = 0; i < 40; ++i) {
    const auto size = i == 17 ? std::size_t{100} * 1024 : std::size_t{4096} + i;
    sent.emplace_back("t" + std::to_string(i), size);
    frames.push_back(frame(sent.back().first, size));
  }
  ASSERT_TRUE(client.write(joined(frames)));
  for (const auto& [topic, size] : sent) {
    auto body = client.reply();
    ASSERT_TRUE(body.has_value()) << topic;
    auto answer = decode_service_reply(*body);
    ASSERT_EQ(topic_of(answer), topic);
    const auto& reply = std::get<ServiceResult::Reply>(std::get<ServiceResponse>(*answer).result.value);
    EXPECT_EQ(reply.message.payload, Bytes(size, static_cast<std::uint8_t>(topic.size()))) << topic;
  }
  EXPECT_TRUE(kyr::test::eventually([&] { return server->in_flight() == 0; }));
}

// Slow peers are dropped: one that never finishes its TLS handshake, one that never
// sends its line, and one that stops inside a frame.
TEST_F(TransportServerTest, SlowPeersAreDropped) {
  kyr::test::TestCa ca;
  auto tls_server = start(tls_config_for("srv", ca.node("srv")));
  RawClient silent_tls(at(tls_server));
  EXPECT_TRUE(silent_tls.closed_by_server());

  auto server = start(plain_config("srv2"));
  RawClient silent(at(server));
  EXPECT_TRUE(silent.closed_by_server());

  RawClient stalled(at(server));
  ASSERT_TRUE(stalled.handshake("cli"));
  ASSERT_TRUE(stalled.write(Bytes{6, 10, 0}));
  EXPECT_TRUE(stalled.closed_by_server());
  EXPECT_TRUE(kyr::test::eventually([&] { return server->in_flight() == 0; }));
}

TEST_F(TransportServerTest, NodeIdsAreBoundToCertificates) {
  kyr::test::TestCa ca;
  kyr::test::TestCa other_ca("Other CA");
  auto server = start(tls_config_for("srv", ca.node("srv")));
  server->register_handler("echo", echo_handler());
  struct Case {
    std::string name;
    std::string client_id;
    TlsMaterial client_material;
    std::string target;  // the id the client asks for
    std::string error;
  };
  const std::vector<Case> cases = {
      {"client claims another id", "admin", ca.node("mallory"), "srv", "Network error: Receive failed: stream truncated"},
      {"client claims its own id in upper case", "CLI", ca.node("cli"), "srv",
       "Network error: Receive failed: stream truncated"},
      {"client claims a 64-byte id its certificate names", std::string(64, 'a'),
       ca.issue({{node_dns_name(std::string(64, 'a'))}, false}), "srv", "Network error: Receive failed: stream truncated"},
      {"server asked for in upper case", "cli", ca.node("cli"), "SRV", "TLS error: Peer certificate does not name node SRV"},
      {"client certificate without a node name", "cli", ca.issue({{}, false}), "srv",
       "Network error: Receive failed: stream truncated"},
      {"server is not the node asked for", "cli", ca.node("cli"), "other",
       "TLS error: Peer certificate does not name node other"},
      {"client from another CA", "cli", other_ca.node("cli"), "srv", ""},
      {"expired client certificate", "cli", ca.issue({{node_dns_name("cli")}, true}), "srv", ""},
      {"right names", "cli", ca.node("cli"), "srv", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = tls_config_for(c.client_id, c.client_material);
    if (c.name == "client from another CA") {
      // It trusts our CA, but the server does not trust its issuer.
      config.tls_client_config =
          tls_client_config({ca.ca_pem(), c.client_material.cert_pem, c.client_material.key_pem}).value();
    }
    auto client = CapnpTransport::create(config);
    auto outcome = run(client->connect_peer(c.target, at(server)));
    if (c.error == "ok") {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
      EXPECT_EQ(topic_of(run(client->send_mesh_message(c.target, service_call("hi")))), "hi");
    } else {
      ASSERT_FALSE(outcome.has_value());
      if (!c.error.empty()) {
        EXPECT_EQ(outcome.error().to_string(), c.error);
      }
    }
    (void)run(client->shutdown_transport());
  }
  // A plaintext client gets no answer to its line.
  RawClient plain(at(server));
  EXPECT_FALSE(plain.handshake("cli"));
}

boost::asio::awaitable<VoteResponse> grant_every_vote(VoteRequest r) { co_return VoteResponse{r.term, true}; }

// Raft requests speak for the node the connection announced, and no other.
TEST_F(TransportServerTest, RaftSenderMismatchIsRefused) {
  log::ScopedLogCapture capture;
  auto server = start(plain_config("srv"));
  server->set_request_vote_handler(
      std::make_shared<const RequestVoteHandler>([](VoteRequest r) { return grant_every_vote(std::move(r)); }));
  auto client = start(plain_config("cli"));
  ASSERT_TRUE(run(client->connect_peer("srv", at(server))).has_value());
  EXPECT_EQ(run(client->send_vote("srv", {"cli", 4, 0, 0, 0}, std::chrono::seconds(5))).value(), (VoteResponse{4, true}));
  EXPECT_EQ(run(client->send_vote("srv", {"someone-else", 4, 0, 0, 0}, std::chrono::seconds(5))).value(),
            (VoteResponse{4, false}));
  EXPECT_EQ(capture.sink().count("Raft sender mismatch"), 1u);
}

// With no token left, a frame is not read until one comes back.
TEST_F(TransportServerTest, GlobalLimitHolds) {
  auto server = start(plain_config("srv"));
  server->register_handler("echo", echo_handler());
  auto now_ns = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  server->set_global_rate_limiter(RateLimiter::create(1, [now_ns] { return now_ns->load(); }));
  auto client = start(plain_config("cli"));
  ASSERT_TRUE(run(client->connect_peer("srv", at(server))).has_value());
  EXPECT_EQ(topic_of(run(client->send_mesh_message("srv", service_call("first")))), "first");
  // The bucket is empty: the next frame waits, unread, until a token comes back.
  auto held = boost::asio::co_spawn(runtime_.executor(), client->send_mesh_message("srv", service_call("held")),
                                    boost::asio::use_future);
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  now_ns->fetch_add(1'000'000'000);
  EXPECT_EQ(topic_of(held.get()), "held");
}

// An accept error (here: no descriptor left) is waited out, not the end of listening.
TEST_F(TransportServerTest, AcceptErrorThenConnection) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' type checks open a pipe on any thread; with the descriptor table
  // exhausted they report false faults, so this runs in builds without them.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  log::ScopedLogCapture capture;
  auto server = start(plain_config("srv"));
  boost::asio::io_context io;
  tcp::socket early(io);
  early.connect(at(server));
  ASSERT_TRUE(kyr::test::eventually([&] { return server->accepted_connections() == 1; }));
  tcp::socket pending(io);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  const int lowest_free = dup(0);
  close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
  // The connecting socket takes the last descriptor; the server's accept finds none.
  setrlimit(RLIMIT_NOFILE, &tight);
  pending.connect(at(server));
  const auto logged = [&] {
    return capture.sink().count("Failed to accept incoming connection") > 0;
  };
  const bool failed = kyr::test::eventually(logged, std::chrono::seconds(5));
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(kyr::test::eventually([&] { return server->accepted_connections() == 2; }));
}

TEST_F(TransportServerTest, ShutdownLogOrder) {
  log::ScopedLogCapture capture;
  auto idle = CapnpTransport::create(plain_config("idle"));
  (void)run(idle->shutdown_transport());
  std::vector<std::string> messages;
  for (const auto& e : capture.sink().events()) {
    if (e.target == "kyr_core::mesh::transport::capnp") messages.push_back(e.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"Enabling global rate limiter for DoS protection",
                                                "CapnpTransport shutdown initiated", "TCP listener shutting down",
                                                "TCP listener stopped", "All in-flight messages completed",
                                                "CapnpTransport shutdown complete"}));

  // A started one with an idle peer: the idle connection ends at shutdown.
  auto server = CapnpTransport::create(plain_config("srv"));
  ASSERT_TRUE(run(server->start_transport()).has_value());
  RawClient peer(at(server));
  ASSERT_TRUE(peer.handshake("cli"));
  capture.sink().clear();
  (void)run(server->shutdown_transport());
  messages.clear();
  for (const auto& e : capture.sink().events()) {
    if (e.target == "kyr_core::mesh::transport::capnp") messages.push_back(e.message);
  }
  const std::vector<std::string> order = {"CapnpTransport shutdown initiated", "TCP listener stopped",
                                          "Listener task exited cleanly", "Retry task exited cleanly",
                                          "All in-flight messages completed", "CapnpTransport shutdown complete"};
  auto at_ = messages.begin();
  for (const auto& m : order) {
    at_ = std::find(at_, messages.end(), m);
    EXPECT_NE(at_, messages.end()) << m;
  }
  EXPECT_TRUE(peer.closed_by_server());
  EXPECT_FALSE(server->is_running());
}

}  // namespace
}  // namespace kyr::core::mesh::transport_test
