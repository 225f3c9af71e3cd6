/*
 * Wraps another event bus and adjusts the caller's capabilities before forwarding each module
 * call. granted() returns a replacement context or null, and the forwarding methods use the
 * replacement when there is one and the original otherwise. Grants are evaluated anew on each call
 * against the current time, so nothing is cached between calls. The wrapped bus does all the real
 * work, and its results are returned untouched.
 */
#include "core/events/granted_event_bus.hpp"

#include <chrono>
#include <unordered_set>

namespace kyr::core {

// Both pointers must be non-null, as the methods dereference them without a check.
GrantedEventBus::GrantedEventBus(std::shared_ptr<EventBusService> inner, std::shared_ptr<const OperatorGrants> grants)
    : inner_(std::move(inner)), grants_(std::move(grants)) {}

std::shared_ptr<const RequestContext> GrantedEventBus::granted(const RequestContext& context) const {
  // A shortcut for the case where grants make no difference: it saves the clock read, the new list
  // and the copy of the context.
  if (grants_->leaves_unchanged(context.capabilities)) return nullptr;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto names = grants_->effective(context.module, context.capabilities, now);
  if (names == context.capabilities) return nullptr;
  // The caller's context is const and may be shared, so the change goes into a copy.
  auto changed = std::make_shared<RequestContext>(context);
  // The set is built first because the next line moves the names away. Both fields must describe
  // the same capabilities, so they are always replaced together.
  changed->capability_set = std::unordered_set<std::string>(names.begin(), names.end());
  changed->capabilities = std::move(names);
  return changed;
}

boost::asio::awaitable<Result<SubscriptionId>> GrantedEventBus::subscribe(const RequestContext& context,
                                                                          std::string_view pattern,
                                                                          EventHandler handler) {
  // The local pointer keeps the replacement alive in the coroutine frame until the inner call
  // finishes, as that call receives only a reference. The caller's own context must likewise live
  // until then.
  const auto changed = granted(context);
  co_return co_await inner_->subscribe(changed ? *changed : context, pattern, std::move(handler));
}

boost::asio::awaitable<Result<void>> GrantedEventBus::unsubscribe(const RequestContext& context,
                                                                  const SubscriptionId& id) {
  const auto changed = granted(context);
  co_return co_await inner_->unsubscribe(changed ? *changed : context, id);
}

boost::asio::awaitable<Result<void>> GrantedEventBus::publish(Event event) {
  // Here the context travels inside the event, so the replacement is stored there and the event
  // shares its ownership. An event without a context is forwarded as it came.
  if (event.context) {
    if (auto changed = granted(*event.context)) event.context = std::move(changed);
  }
  co_return co_await inner_->publish(std::move(event));
}

boost::asio::awaitable<Result<void>> GrantedEventBus::publish_system(Event event) {
  // No grants are applied on this path, even if the event carries a context.
  co_return co_await inner_->publish_system(std::move(event));
}

boost::asio::awaitable<Result<std::vector<std::pair<SubscriptionId, std::string>>>>
GrantedEventBus::list_subscriptions(const RequestContext& context) {
  const auto changed = granted(context);
  co_return co_await inner_->list_subscriptions(changed ? *changed : context);
}

boost::asio::awaitable<Result<void>> GrantedEventBus::publish_secure(const RequestContext& context, Event event) {
  const auto changed = granted(context);
  // The call's adjusted context also replaces the one in the event, so both show the wrapped bus
  // the same capabilities. An event that has no context is not given one.
  if (changed && event.context) event.context = changed;
  co_return co_await inner_->publish_secure(changed ? *changed : context, std::move(event));
}

boost::asio::awaitable<Result<SubscriptionId>> GrantedEventBus::subscribe_secure(const RequestContext& context,
                                                                                 std::string_view pattern,
                                                                                 SecureEventSender sender) {
  const auto changed = granted(context);
  co_return co_await inner_->subscribe_secure(changed ? *changed : context, pattern, std::move(sender));
}

}  // namespace kyr::core
