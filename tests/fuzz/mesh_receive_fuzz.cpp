// libFuzzer target for what another node sends this one, from the decoded frame body to
// local delivery: the first byte picks a ServiceRequest (kind 6), delivered through the
// default service handler to a bus with one echo provider, or an EventPublication (kind
// 7), whose envelope goes to this node's subscribers. Whatever the bytes, a request that
// decodes is answered with a result or one non-empty error text, and the answer encodes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/async/runtime.hpp"
#include "core/event_bus/request_context.hpp"
#include "core/events/event_bus.hpp"
#include "core/events/peer_publication.hpp"
#include "core/mesh/transport/wire_format.hpp"
#include "core/mesh_routing/service_request_handler.hpp"
#include "core/message_bus/async_message_bus.hpp"
#include "core/registry/in_memory_registry.hpp"

namespace {

namespace core = kyr::core;
namespace bus = kyr::core::message_bus;

void require(bool condition) {
  if (!condition) std::abort();
}

boost::asio::awaitable<void> echo(bus::HandlerReceiver rx) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) co_return;
    bus::BusMessage reply = got->message;
    reply.topic = "reply:" + reply.topic;
    (void)got->reply.try_send(bus::Response{bus::Response::Message{std::move(reply)}});
  }
}

boost::asio::awaitable<core::Result<void>> add_provider(std::shared_ptr<core::registry::InMemoryRegistry> registry,
                                                         core::ModuleId id) {
  core::registry::ModuleCapabilities caps;
  caps.provides = {"calc", "calc.*"};
  core::registry::ModuleMetadata metadata;
  metadata.name = id.name;
  metadata.version = id.version;
  co_return co_await registry->register_module(std::move(id), std::move(caps), std::move(metadata));
}

struct Node {
  Node() {
    require(runtime.start().has_value());
    auto registry = core::registry::InMemoryRegistry::create();
    const core::ModuleId calc{"calc", "1.0.0", "i1"};
    require(core::block_on(runtime, add_provider(registry, calc)).has_value());
    // A provider placed elsewhere: listed, without a handler here.
    require(core::block_on(runtime, add_provider(registry, core::ModuleId{"calc", "2.0.0", "far"})).has_value());
    message_bus = core::block_on(runtime, bus::AsyncMessageBus::create(registry));
    auto [tx, rx] = core::bounded_channel<bus::HandlerEnvelope>(bus::kHandlerChannelCapacity);
    require(core::block_on(runtime, message_bus->register_handler(calc, std::move(tx))).has_value());
    boost::asio::co_spawn(runtime.executor(), echo(std::move(rx)), boost::asio::detached);
    service_handler = core::mesh_routing::make_service_request_handler(message_bus, "node-b", core::Duration{1, 0});

    core::EventBusCollaborators c;
    c.node_id = "node-b";
    c.registry = registry;
    events = core::EventBus::make(message_bus, nullptr, {}, c);
    auto context = core::RequestContext::make(calc, {"eventbus.subscribe"}, "fuzz");
    for (const char* pattern : {"orders.created", "orders.*", "*"}) {
      auto [etx, erx] = core::bounded_channel<core::Event>(64);
      if (core::block_on(runtime, events->subscribe(context, pattern, core::EventHandler{std::move(etx)}))) {
        subscribers.push_back(std::move(erx));
      }
    }
    publication_handler = core::peer_publication_handler(events);
  }

  core::Runtime runtime{core::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2}};
  std::shared_ptr<bus::AsyncMessageBus> message_bus;
  std::shared_ptr<const core::mesh::MessageHandler> service_handler;
  std::shared_ptr<core::EventBus> events;
  std::vector<core::BoundedReceiver<core::Event>> subscribers;
  std::shared_ptr<const core::mesh::EventPublicationHandler> publication_handler;
};

Node& node() {
  static auto* n = new Node();  // lives for the process: its workers never stop mid-run
  return *n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& n = node();
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto request = core::mesh::decode_service_request(body);
    if (!request) return 0;
    const auto correlation = request->correlation_id;
    auto answer = core::block_on(n.runtime, (*n.service_handler)(std::move(*request), "node-a"));
    require(answer.has_value() || !answer.error().empty());
    const auto result = answer ? *answer : core::mesh::ServiceResult{core::mesh::ServiceResult::Error{answer.error()}};
    require(core::mesh::encode_service_reply(correlation, result).has_value());
  } else {
    auto publication = core::mesh::decode_event_publication(body);
    if (!publication) return 0;
    auto outcome = core::block_on(n.runtime, (*n.publication_handler)(publication->envelope, "node-a"));
    require(outcome.success || outcome.error.has_value());
    for (auto& rx : n.subscribers) {
      while (rx.try_recv()) {
      }
    }
  }
  return 0;
}
