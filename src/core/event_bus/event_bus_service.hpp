#pragma once
// EventBusService: the event bus as the rest of the host holds it (a shared handle).
// Every operation is asynchronous and fails with a CoreError; the context of a call is
// borrowed for its duration.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/core_error.hpp"
#include "core/event_bus/event.hpp"
#include "core/event_bus/event_handler.hpp"
#include "core/event_bus/request_context.hpp"
#include "core/event_bus/secure_event.hpp"
#include "core/event_bus/subscription_id.hpp"

namespace kyr::core {

class EventBusService {
 public:
  virtual ~EventBusService() = default;

  virtual boost::asio::awaitable<Result<SubscriptionId>> subscribe(const RequestContext& context,
                                                                   std::string_view pattern,
                                                                   EventHandler handler) = 0;
  virtual boost::asio::awaitable<Result<void>> unsubscribe(const RequestContext& context,
                                                           const SubscriptionId& id) = 0;
  // Checks the event's context ("eventbus.publish" and the topic rules), then delivers by
  // the event's guarantee.
  virtual boost::asio::awaitable<Result<void>> publish(Event event) = 0;
  // Host-raised events: no checks. Never reachable from module code.
  virtual boost::asio::awaitable<Result<void>> publish_system(Event event) = 0;
  virtual boost::asio::awaitable<Result<std::vector<std::pair<SubscriptionId, std::string>>>> list_subscriptions(
      const RequestContext& context) = 0;
  // Applies the topic's security policy and offers the result to the matching secure
  // subscriptions without waiting.
  virtual boost::asio::awaitable<Result<void>> publish_secure(const RequestContext& context, Event event) = 0;
  // On failure the sender is dropped.
  virtual boost::asio::awaitable<Result<SubscriptionId>> subscribe_secure(const RequestContext& context,
                                                                          std::string_view pattern,
                                                                          SecureEventSender sender) = 0;
};

}  // namespace kyr::core
