#pragma once
// What the bus carries (BusMessage), what a module's handler receives for each delivery
// (HandlerEnvelope) and what it answers (Response).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async/bounded_channel.hpp"
#include "core/types/message_target.hpp"
#include "core/types/duration.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core::message_bus {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The empty payload every message starts with, shared so that building one allocates
// nothing (the bytes are immutable).
inline SharedBytes empty_payload() {
  static const SharedBytes empty = std::make_shared<const std::vector<std::uint8_t>>();
  return empty;
}

// Sender and target travel beside the message, not in it.
struct BusMessage {
  std::string topic;
  std::optional<Duration> ttl;  // carried, never enforced by the bus
  SharedBytes payload = empty_payload();
  std::optional<std::map<std::string, std::string>> headers;
  std::uint8_t flag = 2;  // carried unchanged; every message built here uses 2

  [[nodiscard]] std::size_t payload_size() const { return payload ? payload->size() : 0; }
};

struct Response {
  struct Empty {};
  struct Message {
    BusMessage message;
  };
  struct Messages {
    std::vector<BusMessage> messages;
  };
  struct Forward {
    BusMessage message;
    MessageTarget target;
  };
  struct Deferred {};
  struct Error {
    std::string text;
  };
  std::variant<Empty, Message, Messages, Forward, Deferred, Error> value;
};

// One delivery to a module: the reply sender belongs to this delivery alone and takes
// at most one Response; dropping it unanswered reads as a closed channel.
struct HandlerEnvelope {
  BusMessage message;
  ModuleId sender;
  BoundedSender<Response> reply;
};

using HandlerSender = BoundedSender<HandlerEnvelope>;
using HandlerReceiver = BoundedReceiver<HandlerEnvelope>;

// Every runtime bounds a module's handler channel to this many envelopes.
inline constexpr std::size_t kHandlerChannelCapacity = 10000;

}  // namespace kyr::core::message_bus
