#pragma once
// Where a message goes.
#include <string>
#include <variant>

#include "core/types/module_id.hpp"

namespace kyr::core {

class MessageTarget {
 public:
  // Any module that provides this service.
  struct Service {
    std::string name;
    bool operator==(const Service&) const = default;
  };
  // Exactly this module instance.
  struct Module {
    ModuleId id;
    bool operator==(const Module&) const = default;
  };
  // Every provider matching the pattern.
  struct Broadcast {
    std::string pattern;
    bool operator==(const Broadcast&) const = default;
  };
  struct Reply {
    bool operator==(const Reply&) const = default;
  };
  // An endpoint registered at run time.
  struct DynamicEndpoint {
    std::string endpoint_id;
    bool operator==(const DynamicEndpoint&) const = default;
  };

  // Declaration order is the variant order.
  using Variant = std::variant<Service, Module, Broadcast, Reply, DynamicEndpoint>;

  MessageTarget(Service v) : value(std::move(v)) {}          // NOLINT(google-explicit-constructor)
  MessageTarget(Module v) : value(std::move(v)) {}           // NOLINT(google-explicit-constructor)
  MessageTarget(Broadcast v) : value(std::move(v)) {}        // NOLINT(google-explicit-constructor)
  MessageTarget(Reply v) : value(v) {}                       // NOLINT(google-explicit-constructor)
  MessageTarget(DynamicEndpoint v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  static MessageTarget service(std::string name) { return Service{std::move(name)}; }
  static MessageTarget module(ModuleId id) { return Module{std::move(id)}; }
  static MessageTarget broadcast(std::string pattern) { return Broadcast{std::move(pattern)}; }
  static MessageTarget reply() { return Reply{}; }
  static MessageTarget dynamic_endpoint(std::string id) { return DynamicEndpoint{std::move(id)}; }

  // The form shown in error texts and log lines: Service("calc"),
  // Module(ModuleId { name: "a", ... }), Broadcast("p"), Reply,
  // DynamicEndpoint { endpoint_id: "e" }.
  [[nodiscard]] std::string debug_string() const;

  bool operator==(const MessageTarget&) const = default;

  Variant value;
};

}  // namespace kyr::core
