// Two routers over real transports on loopback, a proxy on each link: a request crosses
// the wire to the provider's local service and back, a partitioned provider ends in the
// caller's deadline without the request being sent twice, and a third member flooding
// the provider does not keep the caller's requests from being answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../mesh/transport/transport_fixture.hpp"
#include "core/events/event_bus.hpp"
#include "core/events/event_codec.hpp"
#include "core/events/peer_publication.hpp"
#include "core/mesh_routing/mesh_router.hpp"
#include "support/echo_test_handler.hpp"
#include "support/eventually.hpp"
#include "support/loopback_mesh.hpp"

namespace kyr::core::testing {
namespace {

using namespace std::chrono_literals;
namespace tt = mesh::transport_test;
namespace asio = boost::asio;
using message_bus::BusMessage;
using message_bus::Response;
using mesh_routing::DiscoveredProvider;
using mesh_routing::MeshRouter;
using mesh_routing::MeshRouterParts;

BusMessage loopback_message(std::string topic, std::string_view payload) {
  BusMessage m;
  m.topic = std::move(topic);
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
  return m;
}

asio::awaitable<ResultOf<std::vector<DiscoveredProvider>, std::string>> beta_provides(std::string) {
  co_return std::vector<DiscoveredProvider>{DiscoveredProvider{ModuleId{"billing", "1.2.0", "b"}, "beta", true}};
}

asio::awaitable<Result<BusMessage>> counted_echo(std::shared_ptr<std::atomic<int>> served, BusMessage request) {
  served->fetch_add(1);
  co_return test::echo_test_reply(ModuleId{"billing", "1.2.0", "b"}, test::EchoVariant::Node, request);
}

asio::awaitable<ResultOf<void, std::string>> keep_command(std::shared_ptr<std::vector<KyrCommand>> kept,
                                                          KyrCommand command) {
  kept->push_back(std::move(command));
  co_return ResultOf<void, std::string>{};
}

// Connections that a member opens to a node and writes frames on as fast as the node
// reads them, without waiting for answers, while a thread per connection drains the
// answers. Stopped on destruction.
class Flood {
 public:
  Flood(const mesh::Endpoint& server, const std::string& sender, const mesh::Bytes& frame, int connections) {
    // Many frames per write, so that the writer is never what holds the flood back.
    mesh::Bytes batch;
    for (int i = 0; i < 64; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
    for (int c = 0; c < connections; ++c) {
      const int fd = connect_to(server, sender);
      if (fd < 0) continue;
      fds_.push_back(fd);
      threads_.emplace_back([this, fd, batch] {
        for (std::size_t at = 0; !stop_.load();) {
          const auto n = ::send(fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
          if (n <= 0) return;
          at = (at + static_cast<std::size_t>(n)) % batch.size();
        }
      });
      threads_.emplace_back([this, fd] { drain(fd); });
    }
  }
  ~Flood() {
    stop_ = true;
    for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (const int fd : fds_) ::close(fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  [[nodiscard]] std::size_t connections() const { return fds_.size(); }
  [[nodiscard]] std::size_t answered() const { return answered_.load(); }

 private:
  static int connect_to(const mesh::Endpoint& server, const std::string& sender) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string hello = "HANDSHAKE:" + sender + ":app\n";
    char ack[14] = {};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()) ||
        ::recv(fd, ack, sizeof ack, MSG_WAITALL) != static_cast<ssize_t>(sizeof ack)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Counts answers: each a 4-byte little-endian length and that many bytes.
  void drain(int fd) {
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> chunk(1 << 16);
    for (;;) {
      const auto n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return;
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
      std::size_t at = 0;
      while (buffer.size() - at >= 4) {
        const std::size_t length = buffer[at] | (buffer[at + 1] << 8) | (buffer[at + 2] << 16) |
                                   (static_cast<std::size_t>(buffer[at + 3]) << 24);
        if (buffer.size() - at - 4 < length) break;
        at += 4 + length;
        answered_.fetch_add(1);
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answered_{0};
};

mesh::Bytes frame_of(mesh::MeshMessageType kind, const mesh::TransportResult<mesh::Bytes>& body) {
  EXPECT_TRUE(body.has_value());
  return tt::frame_of(static_cast<std::uint8_t>(kind), body.value_or(mesh::Bytes{}));
}

mesh::Bytes ping_frame() {
  return frame_of(mesh::MeshMessageType::ServiceRequest,
                  mesh::encode_service_request(mesh::ServiceRequest{"__ping", "flood", mesh::ServiceMessage{"__ping", {}}}));
}

mesh::Bytes event_frame() {
  Event event;
  event.topic = "orders.created";
  event.source = ModuleId{"orders", "1.0.0", "o1"};
  event.timestamp = std::chrono::system_clock::now();
  event.payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(64, 7));
  auto envelope = serialize_event(event);
  EXPECT_TRUE(envelope.has_value());
  const mesh::EventPublication publication{
      "flood", std::make_shared<const mesh::Bytes>(envelope.value_or(std::vector<std::uint8_t>{}))};
  return frame_of(mesh::MeshMessageType::EventPublication, mesh::encode_event_publication(publication));
}

asio::awaitable<std::expected<mesh::ServiceResult, std::string>> pong(mesh::ServiceRequest request, std::string) {
  co_return mesh::ServiceResult{mesh::ServiceResult::Reply{mesh::ServiceMessage{std::move(request.message.topic), {}}}};
}

class RouterLoopbackTest : public LoopbackMeshFixture {
 protected:
  void SetUp() override {
    LoopbackMeshFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_transports({"alpha", "beta"}, tt::plain_config));
    caller_ = make("alpha");
    provider_ = make("beta");
    ASSERT_TRUE(caller_ && provider_);
    auto echo = [served = served_](BusMessage request) { return counted_echo(served, std::move(request)); };
    run(provider_->register_local_service("billing.echo", echo));
  }
  void TearDown() override {
    caller_.reset();
    provider_.reset();
    LoopbackMeshFixture::TearDown();
  }

  std::shared_ptr<MeshRouter> make(const std::string& name) {
    MeshRouterParts parts;
    parts.node_id = name;
    parts.transport = transports_.at(name);
    parts.discover = beta_provides;
    parts.is_member = [](const std::string& id) { return id == "alpha" || id == "beta"; };
    parts.submit = [submitted = submitted_](KyrCommand command) { return keep_command(submitted, std::move(command)); };
    auto made = MeshRouter::create(std::move(parts), {});
    return made ? *made : nullptr;
  }

  Result<Response> call(std::chrono::milliseconds within) {
    return run(caller_->route_message("billing.echo", loopback_message("greet", "hi"),
                                      std::chrono::steady_clock::now() + within));
  }

  std::shared_ptr<std::atomic<int>> served_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<KyrCommand>> submitted_ = std::make_shared<std::vector<KyrCommand>>();
  std::shared_ptr<MeshRouter> caller_;
  std::shared_ptr<MeshRouter> provider_;
};

TEST_F(RouterLoopbackTest, ARequestCrossesTheWireAndBack) {
  auto reply = call(5s);
  ASSERT_TRUE(reply) << reply.error().to_string();
  const auto& message = std::get<Response::Message>(reply->value).message;
  EXPECT_EQ(message.topic, "reply:greet");
  EXPECT_EQ(std::string(message.payload->begin(), message.payload->end()), "Echo from billing@1.2.0/b: hi");
  EXPECT_EQ(served_->load(), 1);
}

// The receiving transport names the sender of each frame as its handshake
// authenticated it: what the health monitor takes as a sign of life.
TEST_F(RouterLoopbackTest, EachArrivingFrameNamesItsSender) {
  auto from_alpha = std::make_shared<std::atomic<int>>(0);
  auto from_others = std::make_shared<std::atomic<int>>(0);
  transports_.at("beta")->set_frame_observer(
      std::make_shared<const mesh::FrameObserver>([from_alpha, from_others](const std::string& sender) {
        (sender == "alpha" ? *from_alpha : *from_others) += 1;
      }));
  ASSERT_TRUE(call(5s));
  ASSERT_TRUE(call(5s));
  EXPECT_EQ(from_alpha->load(), 2);
  EXPECT_EQ(from_others->load(), 0);
}

TEST_F(RouterLoopbackTest, APartitionedProviderEndsAtTheDeadlineAndIsNotAskedTwice) {
  ASSERT_TRUE(call(5s));
  proxies_.link("alpha", "beta").partition(true);
  auto cut = call(300ms);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "Runtime error: Remote routing failed: Timeout routing to service: billing.echo");
  EXPECT_EQ(caller_->load_balancer().load_of("beta"), 0u);
  proxies_.link("alpha", "beta").partition(false);
  EXPECT_TRUE(test::eventually([&] { return call(2s).has_value(); }));
  EXPECT_LE(served_->load(), 3) << "the first call, at most the cut one, and the one after healing";
}

// The provider node a registration names must be the node that sent it, as the
// connection's handshake authenticated it, whatever the message claims.
TEST_F(RouterLoopbackTest, AForwardedRegistrationSpeaksOnlyForItsSender) {
  auto send = [&](std::string target) {
    mesh::ForwardedRegistration registration{"billing.echo", std::move(target), "c1", ModuleMetadata{}};
    auto reply = run(transports_.at("alpha")->send_mesh_message("beta", mesh::MeshMessage{std::move(registration)}));
    EXPECT_TRUE(reply);
    return reply ? std::get<mesh::ForwardedRegistrationResult>(*reply) : mesh::ForwardedRegistrationResult{};
  };
  const auto forged = send("beta");
  EXPECT_FALSE(forged.success);
  EXPECT_EQ(forged.message, "Forwarded registration refused: sender alpha is not the provider node");
  EXPECT_TRUE(submitted_->empty());
  EXPECT_TRUE(send("alpha").success);
  ASSERT_EQ(submitted_->size(), 1u);
  EXPECT_EQ(std::get<KyrCommand::RegisterServiceProvider>(submitted_->at(0).value).endpoint, "mesh://alpha/billing.echo");
}

// The provider answers a health ping and takes other nodes' events as a node does; a third
// member sends either as fast as it can on several connections. Each of the caller's
// requests must still be answered within its deadline, while the flood goes on being served.
TEST_F(RouterLoopbackTest, AFloodFromOneMemberLeavesAnotherMembersRequestsAnswered) {
  auto beta = transports_.at("beta");
  beta->register_handler("__ping", std::make_shared<const mesh::MessageHandler>(pong));
  EventBusCollaborators collaborators;
  collaborators.node_id = "beta";
  auto events = EventBus::make(nullptr, nullptr, {}, std::move(collaborators));
  install_event_publication_handler(*beta, events);
  auto [tx, rx] = bounded_channel<Event>(16);  // never drained: deliveries past 16 are refused
  ASSERT_TRUE(run(events->subscribe(RequestContext::make(ModuleId{"sub", "1.0.0", "s"}, {"eventbus.subscribe"}, "r"),
                                    "orders.*", EventHandler{std::move(tx)})));
  ASSERT_TRUE(call(5s));

  const struct {
    const char* what;
    mesh::Bytes frame;
    std::uint64_t messages_per_second;  // the provider's budget for all its peers together
    int connections;
  } floods[] = {{"__ping", ping_frame(), 50000, 4},
                {"events", event_frame(), 50000, 4},
                {"__ping_over_budget", ping_frame(), 200, 4}};
  const auto caller_only = beta->accepted_connections();
  for (const auto& f : floods) {
    SCOPED_TRACE(f.what);
    // Replaced only once the last flood's connections are gone: alpha's waits for a frame.
    ASSERT_TRUE(test::eventually([&] { return beta->accepted_connections() == caller_only; }));
    beta->set_global_rate_limiter(RateLimiter::create(f.messages_per_second));
    const int served_before = served_->load();
    Flood flood(beta->bound_addr().value(), "gamma", f.frame, f.connections);
    ASSERT_EQ(flood.connections(), static_cast<std::size_t>(f.connections));
    ASSERT_TRUE(test::eventually([&] { return flood.answered() > 200; })) << "the flood is being served";
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 40; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      auto reply = call(1s);
      ASSERT_TRUE(reply) << "call " << i << ": " << reply.error().to_string();
      slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
    }
    const auto flood_answered = flood.answered();
    EXPECT_TRUE(test::eventually([&] { return flood.answered() > flood_answered; })) << "the flood still goes on";
    EXPECT_EQ(served_->load(), served_before + 40);
    RecordProperty(std::string("slowest_call_us_") + f.what,
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
  }
}

}  // namespace
}  // namespace kyr::core::testing
