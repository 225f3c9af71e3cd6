// A handler's answer crosses to another node and back unchanged in kind and content.
#include "core/mesh_routing/service_message_codec.hpp"

#include <gtest/gtest.h>

namespace kyr::core::mesh_routing {
namespace {

namespace bus = message_bus;

bus::BusMessage message(std::string topic, std::string body, std::uint8_t flag = 2) {
  bus::BusMessage m;
  m.topic = std::move(topic);
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(body.begin(), body.end());
  m.flag = flag;
  m.ttl = Duration{3, 500};
  return m;
}

// kind index, then each message as topic=body/flag
std::string shape(const bus::Response& r) {
  std::string out = std::to_string(r.value.index());
  const auto add = [&](const bus::BusMessage& m) {
    out += " " + m.topic + "=" + std::string(m.payload->begin(), m.payload->end()) + "/" + std::to_string(m.flag);
    if (m.ttl) out += "@" + std::to_string(m.ttl->secs) + "." + std::to_string(m.ttl->nanos);
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bus::Response::Message>) add(v.message);
        if constexpr (std::is_same_v<T, bus::Response::Messages>) {
          for (const auto& m : v.messages) add(m);
        }
        if constexpr (std::is_same_v<T, bus::Response::Forward>) {
          add(v.message);
          out += " -> " + v.target.debug_string();
        }
        if constexpr (std::is_same_v<T, bus::Response::Error>) out += " " + v.text;
      },
      r.value);
  return out;
}

TEST(ServiceMessageCodec, EveryAnswerKindRoundTrips) {
  const bus::Response cases[] = {
      {bus::Response::Empty{}},
      {bus::Response::Message{message("a", "x", 4)}},
      {bus::Response::Messages{{message("a", "1"), message("b", "", 1)}}},
      {bus::Response::Forward{message("f", "y"), MessageTarget::service("calc")}},
      {bus::Response::Deferred{}},
      {bus::Response::Error{"broke"}},
  };
  for (const auto& c : cases) {
    const auto wire = to_service_result(c);
    EXPECT_EQ(wire.value.index(), c.value.index());
    EXPECT_EQ(shape(to_response(wire)), shape(c));
  }
}

TEST(ServiceMessageCodec, AnEmptyPayloadArrivesAsTheSharedEmptyOne) {
  const auto m = to_bus_message(mesh::ServiceMessage{"t", {}, 2, std::nullopt});
  EXPECT_EQ(m.payload, bus::empty_payload());
  EXPECT_FALSE(m.ttl.has_value());
}

}  // namespace
}  // namespace kyr::core::mesh_routing
