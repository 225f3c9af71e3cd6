#pragma once
// NoopEventBus: the stand-in handed to a module without the event-bus capability. Every
// call fails with CapabilityNotDeclared and the text naming the manifest lines; it keeps
// no state, releases what it is given and logs nothing.
#include "core/errors/noop_refusal.hpp"
#include "core/event_bus/event_bus_service.hpp"

namespace kyr::core {

class NoopEventBus final : public EventBusService {
 public:
  boost::asio::awaitable<Result<SubscriptionId>> subscribe(const RequestContext&, std::string_view,
                                                           EventHandler) override {
    co_return std::unexpected(noop_refusal(NoopService::EventBus));
  }
  boost::asio::awaitable<Result<void>> publish(Event) override {
    co_return std::unexpected(noop_refusal(NoopService::EventBus));
  }
  boost::asio::awaitable<Result<void>> publish_system(Event) override {
    co_return std::unexpected(noop_refusal(NoopService::EventBus));
  }
  boost::asio::awaitable<Result<void>> publish_secure(const RequestContext&, Event) override {
    co_return std::unexpected(noop_refusal(NoopService::EventBus));
  }
  boost::asio::awaitable<Result<SubscriptionId>> subscribe_secure(const RequestContext&, std::string_view,
                                                                  SecureEventSender) override {
    co_return std::unexpected(noop_refusal(NoopService::EventBus));
  }
  boost::asio::awaitable<Result<void>> unsubscribe(const RequestContext&, const SubscriptionId&) override {
    co_return std::unexpected(noop_refusal(NoopService::EventBus));
  }
  boost::asio::awaitable<Result<std::vector<std::pair<SubscriptionId, std::string>>>> list_subscriptions(
      const RequestContext&) override {
    co_return std::unexpected(noop_refusal(NoopService::EventBus));
  }
};

}  // namespace kyr::core
