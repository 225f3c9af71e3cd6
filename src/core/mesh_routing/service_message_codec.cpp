/*
 * Converts messages and answers between the bus's types and those the mesh transport carries, with
 * a pair of functions for each direction. The answer converters visit the variant, map each
 * alternative to its counterpart and use the message converters for the messages inside. Towards
 * the mesh the source is const and gets copied; on the way back the argument is used up by moving.
 */
#include "core/mesh_routing/service_message_codec.hpp"

#include <memory>
#include <utility>
#include <variant>

namespace kyr::core::mesh_routing {

namespace bus = message_bus;

mesh::ServiceMessage to_service_message(const bus::BusMessage& message) {
  mesh::ServiceMessage out;
  out.topic = message.topic;
  // A null payload leaves the outgoing one empty. The bytes are copied because the bus holds them
  // as shared const data.
  if (message.payload) out.payload = *message.payload;
  out.level = message.flag;
  out.timestamp = message.ttl;
  return out;
}

bus::BusMessage to_bus_message(mesh::ServiceMessage message) {
  bus::BusMessage out;
  out.topic = std::move(message.topic);
  // An empty payload becomes a null pointer, so null and empty cannot be told apart after a round
  // trip: both come back as null.
  if (!message.payload.empty()) {
    out.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(message.payload));
  }
  out.flag = message.level;
  out.ttl = message.timestamp;
  return out;
}

mesh::ServiceResult to_service_result(const bus::Response& response) {
  using R = mesh::ServiceResult;
  return std::visit(
      [](const auto& v) -> R {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bus::Response::Empty>) {
          return R{R::None{}};
        } else if constexpr (std::is_same_v<T, bus::Response::Message>) {
          return R{R::Reply{to_service_message(v.message)}};
        } else if constexpr (std::is_same_v<T, bus::Response::Messages>) {
          R::Stream stream;
          stream.messages.reserve(v.messages.size());
          for (const auto& m : v.messages) stream.messages.push_back(to_service_message(m));
          return R{std::move(stream)};
        } else if constexpr (std::is_same_v<T, bus::Response::Forward>) {
          return R{R::Forward{to_service_message(v.message), v.target}};
        } else if constexpr (std::is_same_v<T, bus::Response::Deferred>) {
          return R{R::Deferred{}};
        } else {
          // Whatever has no branch above lands here, so a new alternative in Response either fails
          // to compile for want of `text` or travels as an error.
          return R{R::Error{v.text}};
        }
      },
      response.value);
}

bus::Response to_response(mesh::ServiceResult result) {
  using R = mesh::ServiceResult;
  // The variant is passed as an rvalue so that the visitor may move strings and payloads out of
  // it. T drops the reference that `auto&&` adds; with it, none of the is_same_v tests would
  // match.
  return std::visit(
      [](auto&& v) -> bus::Response {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, R::None>) {
          return bus::Response{bus::Response::Empty{}};
        } else if constexpr (std::is_same_v<T, R::Reply>) {
          return bus::Response{bus::Response::Message{to_bus_message(std::move(v.message))}};
        } else if constexpr (std::is_same_v<T, R::Stream>) {
          bus::Response::Messages messages;
          messages.messages.reserve(v.messages.size());
          for (auto& m : v.messages) messages.messages.push_back(to_bus_message(std::move(m)));
          return bus::Response{std::move(messages)};
        } else if constexpr (std::is_same_v<T, R::Forward>) {
          return bus::Response{bus::Response::Forward{to_bus_message(std::move(v.message)), std::move(v.target)}};
        } else if constexpr (std::is_same_v<T, R::Deferred>) {
          return bus::Response{bus::Response::Deferred{}};
        } else {
          return bus::Response{bus::Response::Error{std::move(v.message)}};
        }
      },
      std::move(result.value));
}

}  // namespace kyr::core::mesh_routing
