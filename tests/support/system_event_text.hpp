#pragma once
// Short texts of published system events, read back from their `SystemEvent` payload:
// "topic|endpoint id|reason" for endpoint removals, "topic|endpoint id|owner|capability"
// for registrations, and the fields of a module unload.
#include <capnp/serialize.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "schema/system_event.capnp.h"

namespace kyr::test {

inline std::string endpoint_event_text(std::string_view topic, const std::vector<std::uint8_t>& payload) {
  if (payload.size() % sizeof(capnp::word) != 0) return "unaligned";
  std::vector<capnp::word> words(payload.size() / sizeof(capnp::word));
  std::memcpy(words.data(), payload.data(), payload.size());
  capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
  auto kind = reader.getRoot<kyr::schema::SystemEvent>().getKind();
  if (kind.isEndpointRemoved()) {
    auto body = kind.getEndpointRemoved();
    return fmt::format("{}|{}|{}", topic, body.getEndpointId().cStr(), body.getReason().cStr());
  }
  if (kind.isEndpointRegistered()) {
    auto body = kind.getEndpointRegistered();
    return fmt::format("{}|{}|{}|{}", topic, body.getEndpointId().cStr(), body.getOwner().cStr(),
                       body.getRequiredCapability().cStr());
  }
  return "other kind";
}

// "module id|reason|node id" of a module-unloaded event.
inline std::string module_unloaded_text(const std::vector<std::uint8_t>& payload) {
  if (payload.size() % sizeof(capnp::word) != 0) return "unaligned";
  std::vector<capnp::word> words(payload.size() / sizeof(capnp::word));
  std::memcpy(words.data(), payload.data(), payload.size());
  capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
  auto kind = reader.getRoot<kyr::schema::SystemEvent>().getKind();
  if (!kind.isModuleUnloaded()) return "other kind";
  auto body = kind.getModuleUnloaded();
  return fmt::format("{}|{}|{}", body.getModuleId().cStr(), body.getReason(), body.getNodeId().cStr());
}

}  // namespace kyr::test
