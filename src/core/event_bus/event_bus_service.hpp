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
  virtual boost::asio::awaitable<Result<std::vector<std::pair<SubscriptionId, std::string>>>> list_subscriptions(
      const RequestContext& context) = 0;
};

}  // namespace kyr::core
