#pragma once
// The echo handler that failover tests install for a test module's service: each request
// is answered on "reply:{topic}" with "Echo from {module}: {payload}". Test builds only.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/formats/utf8.hpp"
#include "core/log/log.hpp"
#include "core/message_bus/bus_message.hpp"
#include "core/types/module_id.hpp"

namespace kyr::test {

enum class EchoVariant { Node, Cluster };

// Never fails: an invalid UTF-8 payload is echoed with replacement characters.
inline core::message_bus::BusMessage echo_test_reply(const core::ModuleId& module, EchoVariant variant,
                                                     const core::message_bus::BusMessage& request) {
  KYR_LOG_DEBUG("kyr_core::mesh::runtime_mesh",
                fmt::format("Test handler ({}) for {} handling message: topic={}",
                            variant == EchoVariant::Node ? "node" : "cluster", module.to_string(), request.topic));
  std::string_view payload;
  if (request.payload) {
    payload = std::string_view(reinterpret_cast<const char*>(request.payload->data()), request.payload->size());
  }
  const std::string text = fmt::format("Echo from {}: {}", module.to_string(), core::lossy_utf8(payload));
  core::message_bus::BusMessage reply = request;
  reply.topic = fmt::format("reply:{}", request.topic);
  reply.payload = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  reply.headers.reset();
  return reply;
}

}  // namespace kyr::test
