#include "core/endpoints/system_event_codec.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "schema/system_event.capnp.h"

namespace kyr::core::endpoints {
namespace {

capnp::Text::Reader text(std::string_view s) { return capnp::Text::Reader(s.data(), s.size()); }

std::optional<std::vector<std::uint8_t>> framed(capnp::MallocMessageBuilder& message) {
  const auto words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

std::uint64_t system_event_seconds(std::chrono::system_clock::time_point now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<std::vector<std::uint8_t>> encode_endpoint_removed(std::uint64_t seconds, std::string_view endpoint_id,
                                                                 std::string_view reason) {
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<kyr::schema::SystemEvent>();
    root.setSeconds(seconds);
    auto body = root.getKind().initEndpointRemoved();
    body.setSeconds(seconds);
    body.setEndpointId(text(endpoint_id));
    body.setReason(text(reason));
    return framed(message);
  } catch (const kj::Exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> encode_module_unloaded(std::uint64_t seconds, std::uint16_t reason,
                                                                std::string_view module_id, std::string_view node_id) {
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<kyr::schema::SystemEvent>();
    root.setSeconds(seconds);
    auto body = root.getKind().initModuleUnloaded();
    body.setReason(reason);
    body.setSeconds(seconds);
    body.setModuleId(text(module_id));
    body.setNodeId(text(node_id));
    return framed(message);
  } catch (const kj::Exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> encode_endpoint_registered(std::uint64_t seconds,
                                                                    const EndpointRecord& record) {
  try {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<kyr::schema::SystemEvent>();
    root.setSeconds(seconds);
    auto body = root.getKind().initEndpointRegistered();
    body.setSeconds(seconds);
    body.setEndpointId(text(record.endpoint_id));
    const auto owner = record.owner.to_string();
    body.setOwner(text(owner));
    body.setNodeId(text(record.node_id));
    body.setTopicPattern(text(record.topic_pattern));
    body.setRequiredCapability(text(record.required_capability));
    return framed(message);
  } catch (const kj::Exception&) {
    return std::nullopt;
  }
}

}  // namespace kyr::core::endpoints
