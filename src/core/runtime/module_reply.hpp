#pragma once
// The bus reply to a message a module handled: its answer under the request's topic, or
// the error's text.
#include <memory>
#include <string>
#include <utility>

#include "core/message_bus/message_bus.hpp"
#include "core/runtime/module_handle.hpp"

namespace kyr::core::runtime {

inline message_bus::Response module_reply(std::string topic, Result<Bytes> answer) {
  message_bus::Response response;
  if (answer) {
    message_bus::BusMessage reply;
    reply.topic = std::move(topic);
    reply.payload = std::make_shared<const Bytes>(std::move(*answer));
    response.value = message_bus::Response::Message{std::move(reply)};
  } else {
    response.value = message_bus::Response::Error{answer.error().to_string()};
  }
  return response;
}

}  // namespace kyr::core::runtime
