/*
 * Lists a module's subscriptions and removes them one by one, acting under a request context made
 * for that module.
 */
#include "core/event_bus/module_subscriptions.hpp"

#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"

namespace kyr::core {
namespace {

constexpr std::string_view kTarget = "kyr_core::event_bus";

}  // namespace

boost::asio::awaitable<std::size_t> unsubscribe_module(std::shared_ptr<EventBusService> bus, ModuleId module) {
  if (!bus) co_return 0;
  // Only the two capabilities needed are given: without rbac.admin the bus judges each removal by
  // the module's ownership.
  const auto context =
      RequestContext::make(module, {"eventbus.list", "eventbus.unsubscribe"}, Uuid::new_v4().to_string());
  auto listed = co_await bus->list_subscriptions(context);
  if (!listed) {
    KYR_LOG_DEBUG(kTarget, "Subscriptions of unloaded module not listed",
                  {{"module_id", module.to_string()}, {"error", listed.error().to_string()}});
    co_return 0;
  }
  std::size_t removed = 0;
  for (const auto& entry : *listed) {
    // A refused entry is skipped and the loop goes on: with three listed and the second refused,
    // the result is 2.
    auto gone = co_await bus->unsubscribe(context, entry.first);
    if (gone) {
      ++removed;
    } else {
      KYR_LOG_DEBUG(kTarget, "Subscription of unloaded module not removed",
                    {{"module_id", module.to_string()}, {"subscription_id", entry.first.to_string()},
                     {"error", gone.error().to_string()}});
    }
  }
  co_return removed;
}

}  // namespace kyr::core
