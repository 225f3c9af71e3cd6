#pragma once
// The event bus as modules reach it: every context a module's call carries is given its
// operator grants first, so that a reserved capability counts only when an operator
// granted it, and a granted one counts in the publish and the subscribe checks alike,
// whichever runtime the module runs in. Host events go to the bus underneath.
#include <memory>

#include "core/event_bus/event_bus_service.hpp"
#include "core/events/operator_grants.hpp"

namespace kyr::core {

class GrantedEventBus final : public EventBusService {
 public:
  GrantedEventBus(std::shared_ptr<EventBusService> inner, std::shared_ptr<const OperatorGrants> grants);

  boost::asio::awaitable<Result<SubscriptionId>> subscribe(const RequestContext& context, std::string_view pattern,
                                                           EventHandler handler) override;
  boost::asio::awaitable<Result<void>> unsubscribe(const RequestContext& context, const SubscriptionId& id) override;
  boost::asio::awaitable<Result<void>> publish(Event event) override;
  boost::asio::awaitable<Result<void>> publish_system(Event event) override;
  boost::asio::awaitable<Result<std::vector<std::pair<SubscriptionId, std::string>>>> list_subscriptions(
      const RequestContext& context) override;
  boost::asio::awaitable<Result<void>> publish_secure(const RequestContext& context, Event event) override;
  boost::asio::awaitable<Result<SubscriptionId>> subscribe_secure(const RequestContext& context,
                                                                  std::string_view pattern,
                                                                  SecureEventSender sender) override;

  [[nodiscard]] const std::shared_ptr<EventBusService>& inner() const { return inner_; }

 private:
  // The context with its capabilities as the grants make them; null when unchanged.
  [[nodiscard]] std::shared_ptr<const RequestContext> granted(const RequestContext& context) const;

  std::shared_ptr<EventBusService> inner_;
  std::shared_ptr<const OperatorGrants> grants_;
};

}  // namespace kyr::core
