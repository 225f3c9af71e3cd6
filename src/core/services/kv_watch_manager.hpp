#pragma once
// The watch subscriptions of one module. Each subscription owns a watch stream and a
// forwarding task that drains it into a bounded buffer, which the owner polls, and in
// push mode also into the module's push channel. One manager per loaded module;
// dropping it (at unload) aborts every forwarding task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/async_mutex.hpp"
#include "core/async/bounded_channel.hpp"
#include "core/async/sharded_map.hpp"
#include "core/async/task.hpp"
#include "core/common/result.hpp"
#include "core/services/kv_watch.hpp"

namespace kyr::core::services {

inline constexpr std::string_view kKvWatchManagerLogTarget = "kyr_core::services::kv_watch_manager";

// Events kept per subscription until polled; later ones are dropped.
inline constexpr std::size_t kWatchBufferLimit = 10000;

// What push delivery sends: (subscription id, event).
using KvPushItem = std::pair<std::string, KvChangeEvent>;
using KvPushSender = BoundedSender<KvPushItem>;
using KvPushReceiver = BoundedReceiver<KvPushItem>;

// A module's push channel. Unbounded: pushing never waits and never drops while the
// receiving side lives.
std::pair<KvPushSender, KvPushReceiver> kv_push_channel();

class KvWatchManager {
 public:
  // Forwarding tasks run on `executor`.
  explicit KvWatchManager(boost::asio::any_io_executor executor);
  // Aborts every forwarding task.
  ~KvWatchManager();
  KvWatchManager(const KvWatchManager&) = delete;
  KvWatchManager& operator=(const KvWatchManager&) = delete;

  // Stores a subscription owned by `owner` (the module id text the dispatch passes)
  // and starts its forwarding task; returns its new id (a version-4 UUID).
  std::string create_subscription(std::string owner, KvWatchStream stream);
  // As create_subscription; each event also goes to `push` (dropped when it is closed).
  std::string create_push_subscription(std::string owner, KvWatchStream stream, KvPushSender push);

  // Takes every buffered event, oldest first. Fails with "Unknown subscription: {id}"
  // or, for another owner, "Permission denied: subscription '{id}' is owned by
  // '{owner}', not '{caller}'".
  boost::asio::awaitable<ResultOf<std::vector<KvChangeEvent>, std::string>> poll_subscription(std::string id,
                                                                                              std::string caller);
  // Whether a subscription was removed (false for an unknown id); the permission error
  // as in poll. Aborts the forwarding task and discards the buffered events.
  ResultOf<bool, std::string> remove_subscription(std::string_view id, std::string_view caller);

  [[nodiscard]] std::size_t size() const { return subscriptions_.size(); }

 private:
  using Buffer = AsyncMutex<std::vector<KvChangeEvent>>;
  struct Subscription {
    std::string owner;
    std::shared_ptr<Buffer> buffer;
    TaskHandle task;
  };

  std::string add(std::string owner, KvWatchStream stream, std::optional<KvPushSender> push);

  boost::asio::any_io_executor executor_;
  ShardedMap<std::string, std::shared_ptr<Subscription>, StringKeyHash> subscriptions_;
};

}  // namespace kyr::core::services
