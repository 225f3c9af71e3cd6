#pragma once
// EventHandler: where a subscription's events go; Subscription: one ordinary subscription.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/async/bounded_channel.hpp"
#include "core/errors/core_error.hpp"
#include "core/event_bus/event.hpp"
#include "core/formats/uuid.hpp"
#include "core/types/module_id.hpp"

namespace kyr::core {

struct EventHandler {
  struct Module {
    ModuleId module;
  };
  using Callback = std::shared_ptr<const std::function<void(const Event&)>>;
  using AsyncCallback = std::shared_ptr<const std::function<boost::asio::awaitable<Result<void>>(Event)>>;
  using Channel = BoundedSender<Event>;

  std::variant<Module, Callback, AsyncCallback, Channel> target;

  // "Module(<id>)", "Callback(<fn>)", "AsyncCallback(<async fn>)", "Channel(<sender>)".
  [[nodiscard]] std::string debug_string() const;
};

struct Subscription {
  std::string topic_pattern;
  ModuleId module_id;
  // Shared with the deliveries in flight, which then copy nothing of it.
  std::shared_ptr<const EventHandler> handler;
  std::chrono::system_clock::time_point created_at;
  std::optional<Uuid> registry_sub_id;
};

}  // namespace kyr::core
