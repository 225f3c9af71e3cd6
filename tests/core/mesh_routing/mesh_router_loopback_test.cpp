// Two routers over real transports on loopback, a proxy on each link: a request crosses
// the wire to the provider's local service and back, and a partitioned provider ends in
// the caller's deadline without the request being sent twice.
#include <gtest/gtest.h>

#include <atomic>

#include "../mesh/transport/transport_fixture.hpp"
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

}  // namespace
}  // namespace kyr::core::testing
