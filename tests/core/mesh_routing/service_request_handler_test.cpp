// The receiving side of a remote call: two transports on loopback, the far one serving
// ServiceRequests from its bus through the default service handler.
#include "core/mesh_routing/service_request_handler.hpp"

#include <gtest/gtest.h>

#include "core/mesh/transport/capnp_transport.hpp"
#include "core/mesh/transport/transport_fixture.hpp"
#include "core/message_bus/bus_harness.hpp"

namespace kyr::core::mesh_routing {
namespace {

using message_bus::testing::FakeMeshRouter;
using mesh::transport_test::plain_config;
using mesh::transport_test::topic_of;

std::string body_of(const mesh::TransportResult<mesh::MeshMessage>& answer) {
  if (!answer) return "error: " + answer.error().to_string();
  if (const auto* e = std::get_if<mesh::RemoteError>(&*answer)) return "remote: " + e->message;
  const auto* r = std::get_if<mesh::ServiceResponse>(&*answer);
  if (r == nullptr) return "unexpected";
  const auto* reply = std::get_if<mesh::ServiceResult::Reply>(&r->result.value);
  if (reply == nullptr) return "no reply";
  return std::string(reply->message.payload.begin(), reply->message.payload.end());
}

mesh::ServiceRequest call(std::string service, std::string body) {
  return mesh::ServiceRequest{std::move(service), "c-1",
                              mesh::ServiceMessage{"calc", mesh::Bytes(body.begin(), body.end()), 2, std::nullopt}};
}

class ServiceRequestHandlerTest : public message_bus::testing::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    calc_ = add_module("calc", {"calc"}, {});
    // A provider the registry places on another node: no handler on this bus.
    add_module("ledger", {"ledger"}, {});
    router_ = std::make_shared<FakeMeshRouter>();
    bus_->set_mesh_router(router_);
    far_ = start(plain_config("node-b"));
    near_ = start(plain_config("node-a"));
    install_service_request_handler(*far_, bus_, "node-b");
    ASSERT_TRUE(run(near_->connect_peer("node-b", far_->bound_addr().value())).has_value());
  }
  void TearDown() override {
    for (auto& t : {near_, far_}) {
      if (t) (void)run(t->shutdown_transport());
    }
    BusFixture::TearDown();
  }
  std::shared_ptr<mesh::CapnpTransport> start(mesh::TransportConfig config) {
    auto t = mesh::CapnpTransport::create(std::move(config));
    EXPECT_TRUE(run(t->start_transport()).has_value());
    return t;
  }
  mesh::TransportResult<mesh::MeshMessage> send(mesh::ServiceRequest request) {
    return run(near_->send_mesh_message("node-b", mesh::MeshMessage{std::move(request)}));
  }

  ModuleId calc_;
  std::shared_ptr<FakeMeshRouter> router_;
  std::shared_ptr<mesh::CapnpTransport> far_;
  std::shared_ptr<mesh::CapnpTransport> near_;
};

TEST_F(ServiceRequestHandlerTest, ARequestReachesTheLocalProviderAsTheSendingNode) {
  auto handler = serve(calc_);
  struct Case {
    std::string service;
    std::string answer;
  };
  const Case cases[] = {
      {"calc", "echo:1"},
      {"module:calc@1.0.0/i1", "echo:1"},
      {"nowhere", "remote: No provider for service nowhere on node node-b"},
      // Listed in the registry, served elsewhere: answered here, never routed onward.
      {"ledger", "remote: No provider for service ledger on node node-b"},
      {"module:calc@1.0.0/other", "remote: No provider for service module:calc@1.0.0/other on node node-b"},
      {"module:ledger@1.0.0/i1", "remote: No provider for service module:ledger@1.0.0/i1 on node node-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_of(send(call(c.service, "1"))), c.answer) << c.service;
  EXPECT_TRUE(router_->keys().empty());
  EXPECT_EQ(bus_->stats().remote_fallbacks, 0U);
  // The sender is the node the handshake authenticated, unknown to the registry and not
  // checked for capabilities.
  ASSERT_EQ(handler->count(), 2U);
  EXPECT_EQ(handler->seen()[0].sender, (ModuleId{"mesh-node", "0.0.0", "node-a"}));
  EXPECT_EQ(bus_->stats().capability_checks, 0U);
}

TEST_F(ServiceRequestHandlerTest, NamedHandlersKeepTheirServices) {
  serve(calc_);
  far_->register_handler("calc", mesh::transport_test::echo_handler());
  EXPECT_EQ(topic_of(send(call("calc", "1"))), "calc");
  EXPECT_EQ(body_of(send(call("module:calc@1.0.0/i1", "1"))), "echo:1");
}

TEST_F(ServiceRequestHandlerTest, AnOversizedPayloadIsRefusedAndTheLinkKeepsServing) {
  auto handler = serve(calc_);
  const std::string limit(1048576, 'x');
  // The frame around a payload of the bus's limit is over the transport's 1 MiB: the
  // far side refuses it before any delivery.
  EXPECT_TRUE(body_of(send(call("calc", limit + "y"))).starts_with("error: "));
  EXPECT_EQ(handler->count(), 0U);
  EXPECT_EQ(body_of(send(call("calc", "2"))), "echo:2");
}

TEST_F(ServiceRequestHandlerTest, AGoneBusAnswersWithoutAProvider) {
  auto handler = make_service_request_handler(std::weak_ptr<message_bus::AsyncMessageBus>{}, "node-b");
  auto answer = run((*handler)(call("calc", "1"), "node-a"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No provider for service calc on node node-b");
}

}  // namespace
}  // namespace kyr::core::mesh_routing
