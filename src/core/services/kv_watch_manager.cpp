#include "core/services/kv_watch_manager.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "core/formats/uuid.hpp"
#include "core/log/log.hpp"

namespace kyr::core::services {

namespace asio = boost::asio;

namespace {

using Buffer = AsyncMutex<std::vector<KvChangeEvent>>;

asio::awaitable<void> buffer_event(const std::shared_ptr<Buffer>& buffer, const std::string& id,
                                   KvChangeEvent event) {
  auto events = co_await buffer->lock();
  if (events->size() >= kWatchBufferLimit) {
    KYR_LOG_DEBUG(kKvWatchManagerLogTarget, "KV watch buffer full, dropping event", {{"subscription_id", id}});
    co_return;
  }
  events->push_back(std::move(event));
}

// Runs until the store's broadcast closes or the subscription is removed (abort).
asio::awaitable<void> forward(std::string id, KvWatchStream stream, std::shared_ptr<Buffer> buffer,
                              std::optional<KvPushSender> push) {
  for (;;) {
    auto event = co_await stream.recv();
    if (!event) co_return;
    // Pushing is not limited by the buffer; a closed channel just loses the push.
    if (push) (void)push->try_send(KvPushItem{id, *event});
    co_await buffer_event(buffer, id, std::move(*event));
  }
}

std::string permission_denied(std::string_view id, std::string_view owner, std::string_view caller) {
  return fmt::format("Permission denied: subscription '{}' is owned by '{}', not '{}'", id, owner, caller);
}

}  // namespace

std::pair<KvPushSender, KvPushReceiver> kv_push_channel() {
  return bounded_channel<KvPushItem>(std::numeric_limits<std::size_t>::max());
}

KvWatchManager::KvWatchManager(asio::any_io_executor executor) : executor_(std::move(executor)) {}

KvWatchManager::~KvWatchManager() {
  for (auto& [id, subscription] : subscriptions_.drain()) subscription->task.abort();
}

std::string KvWatchManager::add(std::string owner, KvWatchStream stream, std::optional<KvPushSender> push) {
  std::string id = Uuid::new_v4().to_string();
  auto buffer = std::make_shared<Buffer>();
  // A plain lambda handing its state to a coroutine's parameters.
  auto body = [id, stream = std::move(stream), buffer, push = std::move(push)](CancellationToken) mutable {
    return forward(std::move(id), std::move(stream), std::move(buffer), std::move(push));
  };
  auto task = spawn_task(executor_, fmt::format("kv-watch-{}", id), std::move(body));
  subscriptions_.insert(id, std::make_shared<Subscription>(Subscription{std::move(owner), std::move(buffer),
                                                                          std::move(task)}));
  return id;
}

std::string KvWatchManager::create_subscription(std::string owner, KvWatchStream stream) {
  const std::string module_id = owner;
  auto id = add(std::move(owner), std::move(stream), std::nullopt);
  KYR_LOG_DEBUG(kKvWatchManagerLogTarget, "Created KV watch subscription",
                {{"subscription_id", id}, {"module_id", module_id}});
  return id;
}

std::string KvWatchManager::create_push_subscription(std::string owner, KvWatchStream stream, KvPushSender push) {
  const std::string module_id = owner;
  auto id = add(std::move(owner), std::move(stream), std::move(push));
  KYR_LOG_DEBUG(kKvWatchManagerLogTarget, "Created KV watch subscription with push delivery",
                {{"subscription_id", id}, {"module_id", module_id}});
  return id;
}

asio::awaitable<ResultOf<std::vector<KvChangeEvent>, std::string>> KvWatchManager::poll_subscription(
    std::string id, std::string caller) {
  auto subscription = subscriptions_.get(id);
  if (!subscription) co_return std::unexpected(fmt::format("Unknown subscription: {}", id));
  if ((*subscription)->owner != caller) co_return std::unexpected(permission_denied(id, (*subscription)->owner, caller));
  auto buffer = (*subscription)->buffer;
  subscription.reset();
  auto events = co_await buffer->lock();
  co_return std::exchange(*events, std::vector<KvChangeEvent>{});
}

ResultOf<bool, std::string> KvWatchManager::remove_subscription(std::string_view id, std::string_view caller) {
  const std::string key(id);
  auto subscription = subscriptions_.get(key);
  if (!subscription) return false;
  if ((*subscription)->owner != caller) return std::unexpected(permission_denied(id, (*subscription)->owner, caller));
  subscription.reset();
  auto removed = subscriptions_.remove(key);
  if (!removed) return false;  // a concurrent removal won
  (*removed)->task.abort();
  KYR_LOG_DEBUG(kKvWatchManagerLogTarget, "Removed KV watch subscription", {{"subscription_id", key}});
  return true;
}

}  // namespace kyr::core::services
