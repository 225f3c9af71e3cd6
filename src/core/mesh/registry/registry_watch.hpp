#pragma once
// Hands module changes to watchers: every watcher whose key prefix the event's key
// begins with gets a copy on its broadcast channel.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/async/async_rwlock.hpp"
#include "core/async/broadcast_channel.hpp"
#include "core/types/module_id.hpp"
#include "core/types/module_metadata.hpp"

namespace kyr::core::mesh::registry {

struct ModuleChanged {
  std::shared_ptr<const ModuleMetadata> metadata;  // never null; copied per receiver with the event
  std::string key;
  ModuleId module_id;
};
struct ModuleStateChanged {
  std::uint8_t previous = 0;  // lifecycle state recorded before; 0 when none was
  std::uint8_t state = 0;
  std::string key;
  ModuleId module_id;
};
struct ModuleRemoved {
  std::string key;
  ModuleId module_id;
};

class RegistryWatchEvent {
 public:
  using Variant = std::variant<ModuleChanged, ModuleStateChanged, ModuleRemoved>;
  explicit RegistryWatchEvent(Variant v) : value(std::move(v)) {}
  RegistryWatchEvent(const RegistryWatchEvent& other);
  RegistryWatchEvent& operator=(const RegistryWatchEvent& other);
  RegistryWatchEvent(RegistryWatchEvent&&) noexcept = default;
  RegistryWatchEvent& operator=(RegistryWatchEvent&&) noexcept = default;

  [[nodiscard]] const std::string& key() const;

  Variant value;
};

// "modules/" followed by name@version/instance.
[[nodiscard]] std::string module_watch_key(const ModuleId& id);

class RegistryWatch {
 public:
  static std::shared_ptr<RegistryWatch> create() { return std::make_shared<RegistryWatch>(); }

  // A receiver of every later event whose key begins with `prefix`. Watchers of one
  // prefix share one channel, which keeps the last `capacity` events.
  boost::asio::awaitable<BroadcastReceiver<RegistryWatchEvent>> watch(std::string prefix, std::size_t capacity = 1024);

  // Delivers the event to every matching watcher. Never waits on a receiver, never fails.
  boost::asio::awaitable<void> publish(RegistryWatchEvent event);
  boost::asio::awaitable<void> notify_module_change(ModuleMetadata metadata, ModuleId module_id);
  boost::asio::awaitable<void> notify_state_change(ModuleId module_id, std::uint8_t previous, std::uint8_t state);
  boost::asio::awaitable<void> notify_module_removed(ModuleId module_id);

 private:
  AsyncRwLock<std::unordered_map<std::string, BroadcastSender<RegistryWatchEvent>>> watchers_{};
};

}  // namespace kyr::core::mesh::registry
